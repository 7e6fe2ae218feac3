#include "removal_on_signal.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kro_runtime {
namespace {

// A program has a handful of output files open at a time; the table is fixed so that the
// handler only reads memory that exists for the whole run.
constexpr int kSlots = 64;
std::atomic<char*> slots[kSlots];

// Every signal whose default action ends the process and that another process or the kernel
// sends on its own account (a reader gone, a file size limit, a timer). Faults (SIGSEGV, SIGBUS,
// ...) are left to their default action and the sanitizers; a file they leave behind is removed
// by the next run that writes the same path, as after SIGKILL.
constexpr int kSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                            SIGALRM,   SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU,
                            SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGABRT};

void remove_and_end(int signal_number) {
  for (auto& slot : slots) {
    if (char* path = slot.exchange(nullptr)) ::unlink(path);
  }
  // The default action ends the program the way the signal would have without the handler.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_handlers() {
  for (const int signal_number : kSignals) {
    struct sigaction previous {};
    ::sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // e.g. under nohup
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    ::sigemptyset(&action.sa_mask);
    for (const int other : kSignals) ::sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

HeldRemovalSignals::HeldRemovalSignals() {
  sigset_t held;
  ::sigemptyset(&held);
  for (const int signal_number : kSignals) {
    if (signal_number != SIGABRT) ::sigaddset(&held, signal_number);
  }
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

HeldRemovalSignals::~HeldRemovalSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int register_removal_on_signal(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  char* copy = new char[path.size() + 1];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  for (int i = 0; i < kSlots; ++i) {
    char* expected = nullptr;
    if (slots[i].compare_exchange_strong(expected, copy)) return i;
  }
  delete[] copy;
  return -1;
}

void unregister_removal_on_signal(int slot) {
  if (slot < 0) return;
  delete[] slots[slot].exchange(nullptr);
}

}  // namespace kro_runtime
