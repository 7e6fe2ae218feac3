// Input files read through a bounded buffer: plain or gzip whatever the name, every member of a
// gzip stream, nothing after it, and no more than the cap.
#include "kro_runtime/input_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gunzip.hpp"
#include "scratch_dir.hpp"

namespace {

using kro_runtime::InputBytes;
using program_test::gzip;
using program_test::ScratchDir;

// What one pass over an input gave: the bytes delivered before it ended, and the state the input
// reported afterwards.
struct Read {
  std::string text;
  std::string error;
  bool exceeded = false;
};

// The default chunk of 7 bytes spreads even short texts over several reads, so state kept between
// calls is exercised too.
Read read_all(const std::string& path, std::uint64_t max_bytes = UINT64_MAX,
              std::size_t chunk = 7) {
  auto input = InputBytes::open(path, {.max_bytes = max_bytes});
  EXPECT_TRUE(input.has_value());
  Read out;
  std::string buffer(chunk, '\0');
  // A count of zero ends the loop at the end of the input and on failure alike, which is why the
  // error and the limit flag are asked for only afterwards.
  while (const std::size_t n = input->read(buffer.data(), buffer.size())) {
    out.text.append(buffer.data(), n);
  }
  out.error = input->error();
  out.exceeded = input->exceeded_limit();
  return out;
}

TEST(InputBytes, ReadsPlainAndCompressedText) {
  ScratchDir scratch;
  const std::string text = R"({"a": [1, 2, 3]})" + std::string(100000, ' ');
  struct Case {
    const char* name;
    std::string contents;
    std::string text;
    std::string error;
  };
  // The names are only labels; each file is written as "input", so the format has to be found from
  // the contents. The single byte 0x1f is half of the gzip magic 1f 8b and must pass as plain
  // text. In the damaged case the 10-byte gzip header stays intact and the 0xff bytes after it
  // announce the reserved deflate block type 3.
  const Case cases[] = {
      {"plain.json", text, text, ""},
      {"empty.json", "", "", ""},
      {"one byte", "\x1f", "\x1f", ""},
      {"named plain.json.gz", gzip(text), text, ""},
      {"two members", gzip("abc") + gzip("def"), "abcdef", ""},
      {"a NUL after", gzip("abc") + std::string(1, '\0'), "abc",
       "gzip: data after the end of the compressed stream"},
      {"garbage after", gzip("abc") + "xyz", "abc",
       "gzip: data after the end of the compressed stream"},
      {"cut short", gzip(text).substr(0, 40), text, "gzip: unexpected end of file"},
      {"damaged", gzip("abc").substr(0, 10) + std::string(20, '\xff'), "abc",
       "gzip: invalid block type"},
  };
  for (const Case& c : cases) {
    const Read read = read_all(scratch.write("input", c.contents));
    EXPECT_EQ(read.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(read.text, c.text) << c.name;
    }
    // After an error the amount already delivered is left open, but it must be a true beginning of
    // the text.
    EXPECT_TRUE(c.text.starts_with(read.text)) << c.name;
  }
}

TEST(InputBytes, StopsAtTheCapWhetherCompressedOrNot) {
  ScratchDir scratch;
  // 5000 equal bytes compress to far less than the cap, so the gzip round passes only if the cap
  // counts decompressed bytes.
  const std::string text(5000, ' ');
  for (const std::string& contents : {text, gzip(text)}) {
    const std::string path = scratch.write("input", contents);
    // Exactly the cap is still allowed. With chunks of 4096 the limit falls inside the second
    // read, 904 bytes in.
    const Read under = read_all(path, 5000, 4096);
    EXPECT_EQ(under.error, "");
    EXPECT_EQ(under.text.size(), 5000u);
    const Read over = read_all(path, 4999, 4096);
    EXPECT_EQ(over.error, "more than 4999 bytes");
    EXPECT_TRUE(over.exceeded);
    EXPECT_LE(over.text.size(), 4999u);
  }
}

TEST(InputBytes, AMissingFileIsTheSystemsError) {
  const auto input = InputBytes::open("/nonexistent/kro/input.json");
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), "No such file or directory (os error 2)");
}

}  // namespace
