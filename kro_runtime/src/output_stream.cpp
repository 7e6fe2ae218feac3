#include "kro_runtime/output_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kro_runtime {

// zlib keeps a pointer back to its z_stream, so the stream lives on the heap and never moves.
struct OutputStream::Deflater {
  z_stream stream{};
  ~Deflater() { deflateEnd(&stream); }
};

namespace {

// Window bits 15 plus 16: a gzip header and trailer instead of zlib's own framing.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

bool gzip_path(std::string_view path) { return path.ends_with(".gz"); }

OutputStream::OutputStream(AtomicFile file, std::unique_ptr<Deflater> deflater)
    : file_(std::move(file)), deflater_(std::move(deflater)) {
  // Plain text goes straight into the file's own buffer; only the compressor needs one here.
  if (deflater_ != nullptr) buffer_ = std::make_unique<char[]>(kBufferSize);
}

OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&&) noexcept = default;
OutputStream::~OutputStream() = default;

std::expected<OutputStream, AtomicFileError> OutputStream::create(std::string path, bool gzip) {
  auto file = AtomicFile::create(std::move(path));
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<Deflater> deflater;
  if (gzip) {
    deflater = std::make_unique<Deflater>();
    if (deflateInit2(&deflater->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                     kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      // The destructor's deflateEnd does nothing on a stream whose init failed.
      return std::unexpected(AtomicFileError{AtomicFileError::Step::Create, ENOMEM});
    }
  }
  return OutputStream(std::move(*file), std::move(deflater));
}

void OutputStream::write(std::string_view text) {
  if (deflater_ == nullptr) {
    file_.write(text);
    return;
  }
  if (text.size() <= kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return;
  }
  deflate_buffer(Z_NO_FLUSH);
  deflate_input(text, Z_NO_FLUSH);
}

void OutputStream::Flush() {
  if (deflater_ != nullptr) deflate_buffer(Z_NO_FLUSH);
}

void OutputStream::deflate_buffer(int flush) {
  const std::string_view buffered(buffer_.get(), used_);
  used_ = 0;
  deflate_input(buffered, flush);
}

void OutputStream::deflate_input(std::string_view input, int flush) {
  z_stream& z = deflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  char out[kChunk];
  // Z_FINISH is repeated until deflate says the stream ended; otherwise until all input is taken
  // and the output buffer was not filled (nothing more is pending).
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) {
      if (error_ == 0) error_ = EIO;
      return;
    }
    file_.write(std::string_view(out, sizeof out - z.avail_out));
    if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_out != 0) return;
  }
}

std::expected<void, AtomicFileError> OutputStream::finish() {
  if (deflater_ != nullptr) deflate_buffer(Z_FINISH);
  if (error_ != 0) {
    // Dropping the file removes its temporary; a second commit then fails as AtomicFile's does.
    AtomicFile dropped = std::move(file_);
    return std::unexpected(AtomicFileError{AtomicFileError::Step::Write, error_});
  }
  return file_.finish();
}

std::expected<void, AtomicFileError> OutputStream::publish() { return file_.publish(); }

std::expected<void, AtomicFileError> OutputStream::commit() {
  if (auto finished = finish(); !finished) return finished;
  return publish();
}

}  // namespace kro_runtime
