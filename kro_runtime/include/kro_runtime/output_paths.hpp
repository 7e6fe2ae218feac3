// The start-up check of a program's output paths: no output may be one of the program's inputs or
// another of its outputs. Files are compared by identity, not by spelling: the device and inode
// when the file exists (links followed), otherwise the resolved directory and the name, so
// `./res.json` and `res.json`, or a snapshot and a hard link to it, are the same file.
//
//   const NamedPath inputs[] = {{"the snapshot", snapshot}};
//   const NamedPath outputs[] = {{"--timeline", timeline}, {"--json", json}};
//   if (auto clash = output_path_clash(inputs, outputs)) refuse(*clash);
//   // "--json names the same file as --timeline"
#pragma once

#include <optional>
#include <span>
#include <string>

namespace kro_runtime {

struct NamedPath {
  std::string name;  // how messages call it: "--json", "the snapshot"
  std::string path;
};

// The first output that is the same file as an input or as an earlier output, as the pair of
// names: {"--json", "names the same file as the snapshot"}.
struct PathClash {
  std::string output;
  std::string problem;
};

[[nodiscard]] std::optional<PathClash> output_path_clash(std::span<const NamedPath> inputs,
                                                         std::span<const NamedPath> outputs);

// Whether two paths name the same file by the rule above.
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

}  // namespace kro_runtime
