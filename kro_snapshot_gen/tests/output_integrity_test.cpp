// What kro-snapshot-gen writes arrives or the run fails: standard output that cannot be written,
// special files as --output, and sizes beyond the memory the program can have.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.hpp"
#include "special_files.hpp"

namespace {

using program_test::is_kind;
using program_test::make_node;
using program_test::Outcome;
using program_test::run_binary;
using program_test::ScratchDir;
using program_test::slurp;

TEST(GeneratorOutputIntegrity, StandardOutputThatCannotBeWrittenIsAFailure) {
  ScratchDir scratch;
  const std::string full = make_node(scratch, "full", S_IFCHR, program_test::kFullMinor);
  const std::vector<std::vector<std::string>> cases = {
      {"--transfers", "10", "--tiles", "8"},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : cases) {
    const Outcome outcome = run_binary(KRO_GENERATOR_BINARY, args, nullptr, {}, full);
    EXPECT_EQ(outcome.status, 1) << args.front();
    EXPECT_EQ(outcome.err,
              "Error: write standard output\n\nCaused by:\n    No space left on device (os error "
              "28)\n")
        << args.front();
  }
}

TEST(GeneratorOutputIntegrity, SpecialFilesAreWrittenInPlace) {
  ScratchDir scratch;
  const std::string fifo = make_node(scratch, "snapshot.fifo", S_IFIFO);
  const std::string full = make_node(scratch, "full", S_IFCHR, program_test::kFullMinor);
  const std::vector<std::string> args = {"--transfers", "10", "--tiles", "8"};

  std::string written;
  std::thread reader([&] { written = slurp(fifo); });
  std::vector<std::string> to_fifo = args;
  to_fifo.insert(to_fifo.end(), {"--output", fifo});
  const Outcome ran = run_binary(KRO_GENERATOR_BINARY, to_fifo);
  reader.join();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(written, run_binary(KRO_GENERATOR_BINARY, args).out);

  std::vector<std::string> to_full = args;
  to_full.insert(to_full.end(), {"--output", full});
  const Outcome failed = run_binary(KRO_GENERATOR_BINARY, to_full);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "Error: write " + full + "\n\nCaused by:\n    No space left on device (os error 28)\n");
  EXPECT_TRUE(is_kind(fifo, S_IFIFO));
  EXPECT_TRUE(is_kind(full, S_IFCHR));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir()), {}), 2);
}

// Sizes that cannot be held end with "out of memory" and status 1, never an abort. The program
// runs with its address space limited to 512 MiB so that the limit is reached at once; the
// sanitizers reserve far more address space than that up front, so they cannot run this.
// A size whose snapshot cannot be held is refused before anything is generated, from the
// counts and the memory at hand (here the address-space limit), rather than grown until the
// kernel steps in; a size that fits runs under the same limit.
TEST(GeneratorOutputIntegrity, SizesBeyondMemoryAreRefusedBeforeGenerating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  struct Case {
    std::vector<std::string> sizes;
    std::string message;
  };
  const Case cases[] = {
      {{"--transfers", "4294967295"},
       "1 phase of 4294967295 transfers to 10737418237 destinations would take about 2.7 TiB of "
       "memory to generate, more than the 512 MiB of the address-space limit: generate fewer "
       "transfers or phases (or several snapshots)\n"},
      {{"--transfers", "1", "--tiles", "8", "--phases", "4294967295"},
       "4294967295 phases of 1 transfers to 2 destinations would take about 3.5 TiB of memory to "
       "generate, more than the 512 MiB of the address-space limit: generate fewer transfers or "
       "phases (or several snapshots)\n"},
      {{"--pattern", "broadcast", "--transfers", "100000"},
       "1 phase of 100000 transfers to 147100000 destinations would take about 11.0 GiB of memory "
       "to generate, more than the 512 MiB of the address-space limit: generate fewer transfers "
       "or phases (or several snapshots)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--as=536870912", KRO_GENERATOR_BINARY};
    args.insert(args.end(), c.sizes.begin(), c.sizes.end());
    const Outcome outcome = run_binary("/usr/bin/prlimit", args);
    EXPECT_EQ(outcome.status, 2) << c.sizes.back();
    EXPECT_EQ(outcome.err, c.message + "Run with --help for more information.\n");
    EXPECT_EQ(outcome.out, "");
  }
  const Outcome fits = run_binary("/usr/bin/prlimit",
                                  {"--as=536870912", KRO_GENERATOR_BINARY, "--transfers", "20000"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_TRUE(fits.out.ends_with("}\n")) << fits.out.size();
#endif
}

}  // namespace
