/*
 * Decides whether two path strings lead to one file, and uses that to find an output that would
 * land on an input or on another output. Each path is reduced to an identity, and equal identities
 * count as the same file.
 */
#include "kro_runtime/output_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <variant>

namespace kro_runtime {
namespace {

// Inode numbers repeat across file systems, so the device is part of the key.
struct Inode {
  dev_t device;
  ino_t inode;
  bool operator==(const Inode&) const = default;
};

// An existing file by its inode; a file to be created by its resolved absolute path.
using Identity = std::variant<Inode, std::filesystem::path>;

Identity identity(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link matches its target, and hard links match each other.
  if (::stat(path.c_str(), &status) == 0) return Inode{status.st_dev, status.st_ino};
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::filesystem::path(path);
  // Resolves the part that exists and normalizes the rest, so `new/../a` and `a` agree.
  auto resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return resolved;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) { return identity(a) == identity(b); }

std::optional<PathClash> output_path_clash(std::span<const NamedPath> inputs,
                                           std::span<const NamedPath> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Identity output = identity(outputs[i].path);
    for (const NamedPath& input : inputs) {
      if (identity(input.path) == output) {
        return PathClash{outputs[i].name, fmt::format("names the same file as {}", input.name)};
      }
    }
    // Looks only at earlier outputs, so the later one of a clashing pair is reported.
    for (std::size_t j = 0; j < i; ++j) {
      if (identity(outputs[j].path) == output) {
        return PathClash{outputs[i].name,
                         fmt::format("names the same file as {}", outputs[j].name)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kro_runtime
