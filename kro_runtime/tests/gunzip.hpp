// Decompressing a gzip file in a test, with zlib, independently of the program's own writer.
//
//   EXPECT_EQ(program_test::gunzip(slurp("results.json.gz")), slurp("results.json"));
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace program_test {

// The decompressed text, or nothing when `compressed` is not one complete gzip stream.
inline std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string text;
  char out[1 << 16];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    status = inflate(&z, Z_NO_FLUSH);
    text.append(out, sizeof out - z.avail_out);
  }
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return text;
}

}  // namespace program_test
