// Temporary files that a program removes when a signal whose default action ends it comes
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGALRM, SIGUSR1 and the like), or when it
// stops on an abort (a broken internal precondition, an uncaught exception), before the signal ends
// it with its usual status. The handlers are installed with the first registered file; a signal the
// program ignored at start stays ignored.
//
//   const int slot = register_removal_on_signal(temporary);  // -1: not registered (table full)
//   ...
//   unregister_removal_on_signal(slot);                       // before the file is renamed
#pragma once

#include <signal.h>

#include <string>

namespace kro_runtime {

// Holds those signals (but SIGABRT) back while it lives, so that a temporary file cannot be
// created and then left behind by a signal that comes before it is registered; a held signal is
// delivered, and removes the file, once the scope ends.
class HeldRemovalSignals {
 public:
  HeldRemovalSignals();
  ~HeldRemovalSignals();
  HeldRemovalSignals(const HeldRemovalSignals&) = delete;
  HeldRemovalSignals& operator=(const HeldRemovalSignals&) = delete;

 private:
  sigset_t previous_;
};

[[nodiscard]] int register_removal_on_signal(const std::string& path);
void unregister_removal_on_signal(int slot);

}  // namespace kro_runtime
