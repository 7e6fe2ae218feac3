// Outputs that would replace an input or another output are found by file identity, whatever
// the spelling.
#include "kro_runtime/output_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace {

using kro_runtime::NamedPath;
using kro_runtime::output_path_clash;
using program_test::ScratchDir;

TEST(OutputPaths, ClashesAreFoundByIdentity) {
  ScratchDir scratch;
  const std::string snapshot = scratch.write("snapshot.json", "{}");
  const std::string other = scratch.write("other.json", "{}");
  // A hard link is a second name for the same file, so its spelling reveals nothing and only the
  // file's identity does; the symbolic link has to be followed to its target.
  std::filesystem::create_hard_link(snapshot, scratch.path("hard.json"));
  std::filesystem::create_symlink(snapshot, scratch.path("soft.json"));
  // The directory must exist so that spellings through "sub/.." lead back to the scratch directory
  // on disk.
  std::filesystem::create_directories(scratch.path("sub"));
  const std::string dir = scratch.dir();

  struct Case {
    const char* what;
    std::string timeline;
    std::string json;
    std::optional<std::string> clash;  // "{output}: {problem}"
  };
  // When both outputs meet, the clash is reported for --json, the later one, and names --timeline.
  // In the last case the directory is missing, so there is no file to identify and the spelling
  // has to be resolved: none/../none/r.json becomes none/r.json.
  const std::vector<Case> cases = {
      {"distinct new files", dir + "/t.json", dir + "/r.json", std::nullopt},
      {"an existing other file", dir + "/t.json", other, std::nullopt},
      {"the snapshot itself", dir + "/t.json", snapshot,
       "--json: names the same file as the snapshot"},
      {"the snapshot by a hard link", dir + "/hard.json", dir + "/r.json",
       "--timeline: names the same file as the snapshot"},
      {"the snapshot by a symbolic link", dir + "/t.json", dir + "/soft.json",
       "--json: names the same file as the snapshot"},
      {"the snapshot by another spelling", dir + "/sub/../snapshot.json", dir + "/r.json",
       "--timeline: names the same file as the snapshot"},
      {"one new file spelt twice", dir + "/./r.json", dir + "/sub/../r.json",
       "--json: names the same file as --timeline"},
      {"one existing file spelt twice", other, dir + "//other.json",
       "--json: names the same file as --timeline"},
      {"new files in a directory that does not exist", dir + "/none/r.json",
       dir + "/none/../none/r.json", "--json: names the same file as --timeline"},
  };
  for (const Case& c : cases) {
    const NamedPath inputs[] = {{"the snapshot", snapshot}};
    const NamedPath outputs[] = {{"--timeline", c.timeline}, {"--json", c.json}};
    const auto clash = output_path_clash(inputs, outputs);
    // Fatal on a mismatch, so `*c.clash` below is read only when it holds a value.
    ASSERT_EQ(clash.has_value(), c.clash.has_value()) << c.what;
    if (clash) {
      EXPECT_EQ(clash->output + ": " + clash->problem, *c.clash) << c.what;
    }
  }
}

// Relative paths are taken from the working directory.
TEST(OutputPaths, RelativeAndAbsoluteSpellingsMeet) {
  ScratchDir scratch;
  // The working directory belongs to the whole process, so it is put back before the scratch
  // directory goes out of scope and later tests start where they expect.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(scratch.dir());
  // Nothing here creates res.json, so these comparisons work on paths of files that do not exist
  // yet.
  EXPECT_TRUE(kro_runtime::same_file("res.json", "./res.json"));
  EXPECT_TRUE(kro_runtime::same_file("res.json", scratch.path("res.json")));
  EXPECT_FALSE(kro_runtime::same_file("res.json", "res.json.tmp"));
  std::filesystem::current_path(previous);
}

}  // namespace
