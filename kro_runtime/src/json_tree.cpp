#include "kro_runtime/json_tree.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "kro_runtime/printable.hpp"

namespace kro_runtime {
namespace {

constexpr std::size_t kReadBufferBytes = 1 << 16;
// Texts of the file quoted in an error are cut to this.
constexpr std::size_t kQuotedBytes = 64;

// The bytes of an input or of a text in memory, one at a time, through a fixed buffer. It keeps
// the buffer non-empty until the true end, so a NUL byte in the data is never taken for the end,
// and it remembers where the first NUL was taken (the JSON lexer reads a NUL as the end of input).
class Stream {
 public:
  explicit Stream(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  explicit Stream(InputBytes& input) : input_(&input) {
    buffer_.resize(kReadBufferBytes);
    begin_ = cur_ = end_ = buffer_.data();
    refill();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  char peek() const { return *cur_; }
  void take() {
    if (*cur_ == '\0' && !nul_at_) nul_at_ = tell();
    if (++cur_ == end_) refill();
  }
  bool at_end() const { return cur_ == end_; }
  std::size_t tell() const { return consumed_ + static_cast<std::size_t>(cur_ - begin_); }
  const std::string& error() const { return error_; }
  std::optional<std::size_t> nul_at() const { return nul_at_; }

  // The next bytes, at least `count` where the input has them (only used at the start, while
  // everything read so far is still at the front of the buffer).
  std::string_view ahead(std::size_t count) {
    while (input_ != nullptr && static_cast<std::size_t>(end_ - cur_) < count) {
      const std::size_t used = static_cast<std::size_t>(end_ - begin_);
      const std::size_t n = input_->read(buffer_.data() + used, buffer_.size() - used);
      if (n == 0) finish_input();
      end_ += n;
    }
    return {cur_, static_cast<std::size_t>(end_ - cur_)};
  }

 private:
  void refill() {
    if (input_ == nullptr) return;
    consumed_ += static_cast<std::size_t>(end_ - begin_);
    begin_ = cur_ = end_ = buffer_.data();
    const std::size_t n = input_->read(buffer_.data(), buffer_.size());
    if (n == 0) finish_input();
    end_ += n;
  }
  void finish_input() {
    if (!input_->error().empty() && error_.empty()) error_ = input_->error();
    input_ = nullptr;
  }

  InputBytes* input_ = nullptr;
  std::vector<char> buffer_;
  const char* begin_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  std::size_t consumed_ = 0;
  std::optional<std::size_t> nul_at_;
  std::string error_;
};

// The stream as the JSON library reads input: an input iterator whose end is the stream's end.
class StreamIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  StreamIterator() = default;
  explicit StreamIterator(Stream& stream) : stream_(&stream) {}
  char operator*() const { return stream_->peek(); }
  StreamIterator& operator++() {
    stream_->take();
    return *this;
  }
  StreamIterator operator++(int) {
    StreamIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const StreamIterator& a, const StreamIterator& b) {
    return a.ended() == b.ended();
  }

 private:
  bool ended() const { return stream_ == nullptr || stream_->at_end(); }
  Stream* stream_ = nullptr;
};

// A container being read: where its node is and how many values it holds so far, and for
// objects the current member's key (the path of an error).
struct Open {
  std::size_t node;
  std::uint32_t count = 0;
  std::string key;
};

// The library's message without its "[json.exception...] parse error at line L, column C: "
// prefix, since the offset is given separately, and with what it quotes of the file escaped.
std::string library_message(const std::string& what) {
  std::string_view text = what;
  if (const auto at = text.find("column "); at != std::string_view::npos) {
    if (const auto colon = text.find(": ", at); colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
  } else if (const auto bracket = text.find("] "); bracket != std::string_view::npos) {
    text.remove_prefix(bracket + 2);
  }
  return printable_excerpt(text, 4 * kQuotedBytes);
}

}  // namespace

// Receives the library's events and appends the nodes in document order.
class JsonTreeBuilder {
 public:
  using Json = nlohmann::json;

  JsonTreeBuilder(JsonTree& tree, const Stream& stream, JsonLimits limits)
      : tree_(tree), stream_(stream), limits_(limits) {}

  const std::string& error() const { return error_; }
  // Whether the document's one value is complete.
  bool complete() const { return complete_; }

  // Gives back what the text reserved beyond the document.
  void finish() { tree_.text_.shrink_to_fit(); }

  bool null() { return scalar(JsonTree::Kind::Null); }
  bool boolean(bool value) { return scalar(value ? JsonTree::Kind::True : JsonTree::Kind::False); }
  // Integers arrive as values, which print back to the exact text of the number.
  bool number_integer(Json::number_integer_t value) {
    return text(JsonTree::Kind::Number, fmt::format("{}", value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return text(JsonTree::Kind::Number, fmt::format("{}", value));
  }
  // Other numbers keep their text; the library's own conversion is not used.
  bool number_float(Json::number_float_t, const std::string& raw) {
    return text(JsonTree::Kind::Number, raw);
  }
  bool string(std::string& value) { return text(JsonTree::Kind::String, value); }
  bool binary(Json::binary_t&) { return fail("binary value"); }
  bool key(std::string& value) {
    open_.back().key = value;
    tree_.nodes_.push_back({JsonTree::Kind::Key, static_cast<std::uint32_t>(value.size()),
                            static_cast<std::uint64_t>(tree_.text_.size())});
    tree_.text_.append(value);
    return within_memory();
  }
  bool start_object(std::size_t) { return start(JsonTree::Kind::Object); }
  bool start_array(std::size_t) { return start(JsonTree::Kind::Array); }
  bool end_object() {
    if (auto duplicate = first_duplicate(open_.back().node)) {
      return fail(fmt::format("duplicate key `{}`", printable(path(*duplicate))));
    }
    return end();
  }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Where the stream is: just past the byte the library stopped at.
    const std::size_t at = stream_.tell() - std::min<std::size_t>(stream_.tell(), 1);
    if (stream_.nul_at()) {
      error_ = fmt::format("not a JSON document: a NUL byte (at byte {})", *stream_.nul_at());
    } else if (error.id == 406) {
      error_ = fmt::format("a number beyond the range of a double (at byte {})", at);
    } else if (complete_) {
      error_ = fmt::format("not a JSON document: data after the document (at byte {})", at);
    } else {
      error_ =
          fmt::format("not a JSON document: {} (at byte {})", library_message(error.what()), at);
    }
    return false;
  }

 private:
  bool value_starts() {
    if (!open_.empty()) ++open_.back().count;
    return true;
  }
  bool scalar(JsonTree::Kind kind) {
    value_starts();
    tree_.nodes_.push_back({kind, 0, 0});
    complete_ = open_.empty();
    return within_memory();
  }
  // What the tree holds counts against the same cap as the text: a document of many tiny values
  // ("[0,0,0,...]") must not take many times its size.
  bool within_memory() {
    const std::uint64_t held = tree_.nodes_.size() * sizeof(JsonTree::Node) +
                               static_cast<std::uint64_t>(tree_.text_.size());
    if (held <= limits_.max_memory) return true;
    return fail(fmt::format("its values take more than {} bytes", limits_.max_memory));
  }
  bool text(JsonTree::Kind kind, std::string_view value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail("a string of 4 GiB or more");
    }
    value_starts();
    tree_.nodes_.push_back({kind, static_cast<std::uint32_t>(value.size()),
                            static_cast<std::uint64_t>(tree_.text_.size())});
    tree_.text_.append(value);
    complete_ = open_.empty();
    return within_memory();
  }
  bool start(JsonTree::Kind kind) {
    if (open_.size() >= limits_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    value_starts();
    open_.push_back({tree_.nodes_.size(), 0, {}});
    tree_.nodes_.push_back({kind, 0, 0});
    return within_memory();
  }
  bool end() {
    const Open& top = open_.back();
    JsonTree::Node& node = tree_.nodes_[top.node];
    node.size = top.count;
    node.start = tree_.nodes_.size();
    open_.pop_back();
    complete_ = open_.empty();
    return true;
  }

  // The key given twice in the object at `object` whose second appearance comes first.
  std::optional<std::string> first_duplicate(std::size_t object) const {
    // Everything after the innermost open object's node is inside it.
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    for (std::size_t i = object + 1; i < tree_.nodes_.size();) {
      keys.emplace_back(JsonTree::Value(&tree_, i).text(), i);
      i = JsonTree::Value(&tree_, i + 1).after();
    }
    if (keys.size() < 2) return std::nullopt;
    std::ranges::sort(keys);
    std::optional<std::pair<std::string_view, std::size_t>> first;
    for (std::size_t k = 1; k < keys.size(); ++k) {
      if (keys[k].first == keys[k - 1].first && (!first || keys[k].second < first->second)) {
        first = keys[k];
      }
    }
    if (!first) return std::nullopt;
    return std::string(first->first);
  }

  // The place of the innermost object's member `last_key`, such as "phaseReports[2].phase".
  std::string path(const std::string& last_key) const {
    std::string out;
    for (std::size_t level = 0; level < open_.size(); ++level) {
      const Open& o = open_[level];
      if (tree_.nodes_[o.node].kind == JsonTree::Kind::Array) {
        out += fmt::format("[{}]", o.count == 0 ? 0 : o.count - 1);
      } else {
        if (!out.empty()) out += '.';
        out += level + 1 == open_.size() ? last_key : o.key;
      }
    }
    return out;
  }

  bool fail(std::string message) {
    error_ = fmt::format("{} (at byte {})", message,
                         stream_.tell() - std::min<std::size_t>(stream_.tell(), 1));
    return false;
  }

  JsonTree& tree_;
  const Stream& stream_;
  JsonLimits limits_;
  std::vector<Open> open_;
  bool complete_ = false;
  std::string error_;
};

namespace {

std::expected<JsonTree, std::string> parse_stream(Stream& stream, JsonLimits limits) {
  const std::string_view start = stream.ahead(3);
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (start.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        "not a JSON document: it starts with a UTF-8 byte order mark, which JSON text must not "
        "have (at byte 0)");
  }
  JsonTree tree;
  JsonTreeBuilder builder(tree, stream, limits);
  const bool parsed = nlohmann::json::sax_parse(StreamIterator(stream), StreamIterator(), &builder,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (!parsed) return std::unexpected(builder.error());
  // The library ends the input at a NUL byte; whatever comes from there on is not whitespace.
  if (stream.nul_at()) {
    return std::unexpected(fmt::format(
        "not a JSON document: a NUL byte after the document (at byte {})", *stream.nul_at()));
  }
  builder.finish();
  return tree;
}

}  // namespace

std::string_view JsonTree::Value::text() const {
  const Node& n = node();
  return {tree_->text_.data() + n.start, n.size};
}

std::size_t JsonTree::Value::after() const {
  const Node& n = node();
  return n.kind == Kind::Array || n.kind == Kind::Object ? static_cast<std::size_t>(n.start)
                                                         : index_ + 1;
}

std::vector<JsonTree::Value> JsonTree::Value::elements() const {
  std::vector<Value> out;
  if (!is_array()) return out;
  out.reserve(size());
  for (std::size_t i = index_ + 1; i < after(); i = Value(tree_, i).after()) {
    out.push_back(Value(tree_, i));
  }
  return out;
}

std::optional<JsonTree::Value> JsonTree::Value::find(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  for (std::size_t i = index_ + 1; i < after(); i = Value(tree_, i + 1).after()) {
    if (Value(tree_, i).text() == key) return Value(tree_, i + 1);
  }
  return std::nullopt;
}

std::expected<JsonTree, std::string> read_json(InputBytes& input, JsonLimits limits) {
  Stream stream(input);
  return parse_stream(stream, limits);
}

std::expected<JsonTree, std::string> parse_json(std::string_view text, JsonLimits limits) {
  Stream stream(text);
  return parse_stream(stream, limits);
}

}  // namespace kro_runtime
