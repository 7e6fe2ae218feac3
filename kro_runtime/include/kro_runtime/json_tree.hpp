// A JSON document read strictly into a compact tree, for files that travel between machines and
// must be taken as untrusted: one value with nothing but whitespace after it (a NUL byte or any
// other data after the document is refused), no byte order mark, valid UTF-8, no key twice in one
// object (refused with its path), nesting at most `max_depth` deep. Numbers keep their text, so
// the reader decides how to convert them (json_number.hpp) and no number is ever misread on the
// way. The tree costs 16 bytes per value beside the text of its strings and numbers, and is
// refused beyond `max_memory`.
//
//   auto input = InputBytes::open(path, {.max_bytes = limits.max_bytes});
//   auto tree = read_json(*input, {.max_depth = 256});
//   if (!tree) return fail(tree.error());
//   if (auto version = tree->root().find("formatVersion")) use(version->text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kro_runtime/input_bytes.hpp"

namespace kro_runtime {

inline constexpr std::size_t kDefaultJsonDepth = 256;

struct JsonLimits {
  std::size_t max_depth = kDefaultJsonDepth;  // arrays and objects open at once
  // Bytes the tree may hold (its values and their text); beyond it the document is refused.
  std::uint64_t max_memory = std::numeric_limits<std::uint64_t>::max();
};

class JsonTree {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object, Key };

 private:
  struct Node {
    Kind kind;
    std::uint32_t size;   // text length, or elements / members
    std::uint64_t start;  // text offset, or (containers) index after the last value inside
  };

 public:
  // A value inside a tree (which must outlive it).
  class Value {
   public:
    Kind kind() const { return node().kind; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_number() const { return kind() == Kind::Number; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_bool() const { return kind() == Kind::True || kind() == Kind::False; }
    bool is_null() const { return kind() == Kind::Null; }

    // A string's contents (unescaped) or a number's text as written.
    std::string_view text() const;
    // Elements of an array, members of an object.
    std::size_t size() const { return node().size; }
    // An array's elements, in order.
    std::vector<Value> elements() const;
    // An object's member of that key.
    std::optional<Value> find(std::string_view key) const;

   private:
    friend class JsonTree;
    friend class JsonTreeBuilder;
    Value(const JsonTree* tree, std::size_t index) : tree_(tree), index_(index) {}
    const Node& node() const { return tree_->nodes_[index_]; }
    // Index of the value after this one and everything inside it.
    std::size_t after() const;

    const JsonTree* tree_;
    std::size_t index_;
  };

  Value root() const { return Value(this, 0); }

 private:
  friend class JsonTreeBuilder;
  // In blocks, not one array: growing never copies the tree or holds it twice.
  std::deque<Node> nodes_;
  std::string text_;
};

// Parses a document from the input; errors read "not a JSON document: ... (at byte N)",
// "duplicate key `path`", or the input's own error (see InputBytes::error).
[[nodiscard]] std::expected<JsonTree, std::string> read_json(InputBytes& input,
                                                             JsonLimits limits = {});
[[nodiscard]] std::expected<JsonTree, std::string> parse_json(std::string_view text,
                                                              JsonLimits limits = {});

}  // namespace kro_runtime
