// The gzip layer of the output files: what reaches the file decompresses to exactly what was
// written, and the file itself behaves as a plain atomic file does.
#include "kro_runtime/output_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gunzip.hpp"
#include "scratch_dir.hpp"

namespace {

using kro_runtime::OutputStream;
using program_test::gunzip;
using program_test::ScratchDir;
using program_test::slurp;

// Text of several buffers' worth, varied enough that it does not compress to nothing, written
// through Put, write and intermediate Flush calls, as the writers do.
std::string write_sample(OutputStream& out) {
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    const std::string line = "{\"run\": " + std::to_string(i * 7919 % 10007) + "}\n";
    out.write(line);
    expected += line;
    if (i % 5000 == 0) out.Flush();
  }
  out.Put('!');
  return expected + '!';
}

TEST(OutputStream, GzipDecompressesToThePlainText) {
  ScratchDir scratch;
  const std::string plain_path = scratch.path("out.json");
  const std::string gzip_path = scratch.path("out.json.gz");
  auto plain = OutputStream::create(plain_path, false);
  auto gzip = OutputStream::create(gzip_path, true);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(gzip.has_value());
  EXPECT_FALSE(plain->compressed());
  EXPECT_TRUE(gzip->compressed());
  const std::string expected = write_sample(*plain);
  EXPECT_EQ(write_sample(*gzip), expected);
  EXPECT_FALSE(std::filesystem::exists(gzip_path)) << "nothing appears before the commit";
  ASSERT_TRUE(plain->commit().has_value());
  ASSERT_TRUE(gzip->commit().has_value());

  EXPECT_EQ(slurp(plain_path), expected);
  const std::string compressed = slurp(gzip_path);
  ASSERT_GE(compressed.size(), 2u);
  EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b") << "gzip framing, not zlib's";
  EXPECT_LT(compressed.size(), expected.size() / 3);
  EXPECT_EQ(gunzip(compressed), expected);
}

TEST(OutputStream, AnEmptyGzipFileIsStillAGzipStream) {
  ScratchDir scratch;
  const std::string path = scratch.path("empty.gz");
  auto out = OutputStream::create(path, true);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->commit().has_value());
  EXPECT_EQ(gunzip(slurp(path)), "");
}

TEST(OutputStream, ADroppedStreamLeavesNothingBehind) {
  ScratchDir scratch;
  {
    auto out = OutputStream::create(scratch.path("out.json.gz"), true);
    ASSERT_TRUE(out.has_value());
    out->write(std::string(200'000, 'x'));
    OutputStream moved = std::move(*out);
    moved.Flush();
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));
}

TEST(OutputStream, OnlyAGzSuffixAsksForGzip) {
  EXPECT_TRUE(kro_runtime::gzip_path("results.json.gz"));
  EXPECT_TRUE(kro_runtime::gzip_path("trace.gz"));
  EXPECT_FALSE(kro_runtime::gzip_path("results.json"));
  EXPECT_FALSE(kro_runtime::gzip_path("results.gz.json"));
  EXPECT_FALSE(kro_runtime::gzip_path("archive.tgz"));
}

}  // namespace
