#include "kro_runtime/json_tree.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace kro_runtime {
namespace {

constexpr std::size_t kReadBufferBytes = 1 << 16;
// The reader's number scanner counts digits in a machine int; a run this long of digits is
// refused before its count could overflow. No number or string of a real document comes near it.
constexpr std::size_t kMaxDigitRun = 100000;

// The reader's byte stream over an input or a text in memory. It keeps its buffer non-empty until
// the true end, so a NUL byte in the data is never mistaken for the end; a problem of the input
// (or a digit run too long) ends the stream and is reported ahead of the reader's own error.
class Stream {
 public:
  using Ch = char;

  explicit Stream(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  explicit Stream(InputBytes& input) : input_(&input) {
    buffer_.resize(kReadBufferBytes);
    begin_ = cur_ = end_ = buffer_.data();
    refill();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Ch Peek() const { return cur_ != end_ ? *cur_ : '\0'; }
  Ch Take() {
    if (cur_ == end_) return '\0';
    const char c = *cur_++;
    if (c >= '0' && c <= '9') {
      if (++digit_run_ > kMaxDigitRun && error_.empty()) {
        error_ = fmt::format("not a JSON document: more than {} digits in a row (at byte {})",
                             kMaxDigitRun, Tell() - 1);
        cur_ = end_;
        input_ = nullptr;
        return '\0';
      }
    } else {
      digit_run_ = 0;
    }
    if (cur_ == end_) refill();
    return c;
  }
  std::size_t Tell() const { return consumed_ + static_cast<std::size_t>(cur_ - begin_); }

  // Writing is only used by in-place parsing, which is never requested.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  bool at_end() const { return cur_ == end_; }
  const std::string& error() const { return error_; }
  // The next bytes, without taking them (at most what is buffered).
  std::string_view ahead() const { return {cur_, static_cast<std::size_t>(end_ - cur_)}; }
  void want(std::size_t count) {
    if (input_ == nullptr || static_cast<std::size_t>(end_ - cur_) >= count) return;
    // Only used at the start, where everything read so far is still at the front.
    while (input_ != nullptr && static_cast<std::size_t>(end_ - cur_) < count) {
      const std::size_t used = static_cast<std::size_t>(end_ - begin_);
      const std::size_t n = input_->read(buffer_.data() + used, buffer_.size() - used);
      if (n == 0) {
        if (!input_->error().empty()) error_ = input_->error();
        input_ = nullptr;
      }
      end_ += n;
    }
  }

 private:
  void refill() {
    if (input_ == nullptr) return;
    consumed_ += static_cast<std::size_t>(end_ - begin_);
    begin_ = cur_ = end_ = buffer_.data();
    const std::size_t n = input_->read(buffer_.data(), buffer_.size());
    if (n == 0) {
      if (!input_->error().empty() && error_.empty()) error_ = input_->error();
      input_ = nullptr;
    }
    end_ += n;
  }

  InputBytes* input_ = nullptr;
  std::vector<char> buffer_;
  const char* begin_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  std::size_t consumed_ = 0;
  std::size_t digit_run_ = 0;
  std::string error_;
};

// A container being read: where its node is, and for the path of an error, the key or element
// index it is at.
struct Open {
  std::size_t node;
  std::uint32_t count = 0;  // values inside so far
  std::string key;          // objects: the current member's key
};

}  // namespace

// Receives the reader's events and appends the nodes in document order.
class JsonTreeBuilder {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;

  JsonTreeBuilder(JsonTree& tree, JsonLimits limits) : tree_(tree), limits_(limits) {}

  const std::string& error() const { return error_; }

  // Gives back what the growing lists reserved beyond the document.
  void finish() {
    tree_.nodes_.shrink_to_fit();
    tree_.text_.shrink_to_fit();
  }

  bool Null() { return scalar(JsonTree::Kind::Null); }
  bool Bool(bool value) { return scalar(value ? JsonTree::Kind::True : JsonTree::Kind::False); }
  // Numbers always arrive as text; these exist for the reader's interface only.
  bool Int(int) { return fail("unexpected number event"); }
  bool Uint(unsigned) { return fail("unexpected number event"); }
  bool Int64(std::int64_t) { return fail("unexpected number event"); }
  bool Uint64(std::uint64_t) { return fail("unexpected number event"); }
  bool Double(double) { return fail("unexpected number event"); }
  bool RawNumber(const Ch* str, SizeType length, bool) {
    return text(JsonTree::Kind::Number, {str, length});
  }
  bool String(const Ch* str, SizeType length, bool) {
    return text(JsonTree::Kind::String, {str, length});
  }
  bool Key(const Ch* str, SizeType length, bool) {
    open_.back().key.assign(str, length);
    tree_.nodes_.push_back(
        {JsonTree::Kind::Key, length, static_cast<std::uint64_t>(tree_.text_.size())});
    tree_.text_.append(str, length);
    return true;
  }
  bool StartObject() { return start(JsonTree::Kind::Object); }
  bool StartArray() { return start(JsonTree::Kind::Array); }
  bool EndObject(SizeType members) {
    const Open& top = open_.back();
    if (auto duplicate = first_duplicate(top.node); !duplicate.empty()) {
      return fail(fmt::format("duplicate key `{}`", path(duplicate)));
    }
    return end(members);
  }
  bool EndArray(SizeType elements) { return end(elements); }

 private:
  bool value_starts() {
    if (!open_.empty()) ++open_.back().count;
    return true;
  }
  bool scalar(JsonTree::Kind kind) {
    value_starts();
    tree_.nodes_.push_back({kind, 0, 0});
    return true;
  }
  bool text(JsonTree::Kind kind, std::string_view value) {
    value_starts();
    tree_.nodes_.push_back({kind, static_cast<std::uint32_t>(value.size()),
                            static_cast<std::uint64_t>(tree_.text_.size())});
    tree_.text_.append(value);
    return true;
  }
  bool start(JsonTree::Kind kind) {
    if (open_.size() >= limits_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    value_starts();
    open_.push_back({tree_.nodes_.size(), 0, {}});
    tree_.nodes_.push_back({kind, 0, 0});
    return true;
  }
  bool end(SizeType count) {
    JsonTree::Node& node = tree_.nodes_[open_.back().node];
    node.size = count;
    node.start = tree_.nodes_.size();
    open_.pop_back();
    return true;
  }

  // The key given twice in the object at `object` whose second appearance comes first, or "".
  std::string first_duplicate(std::size_t object) const {
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    for (std::size_t i = object + 1; i < tree_.nodes_.size();) {
      keys.emplace_back(JsonTree::Value(&tree_, i).text(), i);
      i = JsonTree::Value(&tree_, i + 1).after();
    }
    if (keys.size() < 2) return {};
    std::ranges::sort(keys);
    std::optional<std::pair<std::string_view, std::size_t>> first;
    for (std::size_t k = 1; k < keys.size(); ++k) {
      if (keys[k].first == keys[k - 1].first && (!first || keys[k].second < first->second)) {
        first = keys[k];
      }
    }
    return first ? std::string(first->first) : std::string();
  }

  // The place of the current value, such as "phaseReports[2].horizonCycles"; with `last_key`,
  // the innermost object's member of that key instead of its current one.
  std::string path(const std::optional<std::string>& last_key) const {
    std::string out;
    for (std::size_t level = 0; level < open_.size(); ++level) {
      const Open& o = open_[level];
      if (tree_.nodes_[o.node].kind == JsonTree::Kind::Array) {
        out += fmt::format("[{}]", o.count == 0 ? 0 : o.count - 1);
      } else {
        const bool innermost = level + 1 == open_.size();
        if (!out.empty()) out += '.';
        out += innermost && last_key ? *last_key : o.key;
      }
    }
    return out;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  JsonTree& tree_;
  JsonLimits limits_;
  std::vector<Open> open_;
  std::string error_;
};

namespace {

constexpr bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string at_byte(std::string_view what, std::size_t offset) {
  return fmt::format("not a JSON document: {} (at byte {})", what, offset);
}

std::expected<JsonTree, std::string> parse_stream(Stream& stream, JsonLimits limits) {
  stream.want(3);
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (stream.ahead().starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        at_byte("it starts with a UTF-8 byte order mark, which JSON text must not have", 0));
  }
  constexpr unsigned kFlags =
      rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  JsonTree tree;
  JsonTreeBuilder builder(tree, limits);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination) {
      return std::unexpected(fmt::format("{} (at byte {})", builder.error(), result.Offset()));
    }
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
      return std::unexpected(
          fmt::format("a number beyond the range of a double (at byte {})", result.Offset()));
    }
    return std::unexpected(at_byte(rapidjson::GetParseError_En(result.Code()), result.Offset()));
  }
  while (!stream.at_end() && is_json_whitespace(stream.Peek())) stream.Take();
  if (!stream.error().empty()) return std::unexpected(stream.error());
  if (!stream.at_end()) {
    return std::unexpected(
        at_byte(stream.Peek() == '\0' ? "a NUL byte after the document" : "data after the document",
                stream.Tell()));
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
