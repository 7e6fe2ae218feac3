/*
 * Reads a file or descriptor as a stream of bytes, decompressing it when it begins with the gzip
 * magic and passing it through otherwise. The first read looks at two bytes to choose the mode,
 * and later reads go to the plain or the gzip path, both of which share one input buffer. A read
 * of 0 bytes means the end or a failure, which the recorded error tells apart. The size limit
 * counts delivered bytes, so it bounds decompressed data.
 */
#include "kro_runtime/input_bytes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "kro_runtime/os_error.hpp"

namespace kro_runtime {
namespace {

constexpr std::size_t kInputBufferBytes = 1 << 16;
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

}  // namespace

struct InputBytes::State {
  // Unknown lasts until the first read; MemberEnded is the state between two gzip members; Done is
  // final, after the end or an error.
  enum class Mode : std::uint8_t { Unknown, Plain, Gzip, MemberEnded, Done };

  int fd = -1;
  bool owns_fd = false;
  InputLimits limits;
  Mode mode = Mode::Unknown;
  std::uint64_t delivered = 0;
  std::string error;
  int os_error = 0;
  bool exceeded_limit = false;
  bool at_eof = false;
  z_stream zlib{};
  bool zlib_ready = false;
  unsigned char input[kInputBufferBytes];
  // Unread input is [input_begin, input_end) of `input`.
  std::size_t input_begin = 0;
  std::size_t input_end = 0;

  ~State() {
    if (zlib_ready) inflateEnd(&zlib);
    if (owns_fd && fd >= 0) ::close(fd);
  }

  std::size_t buffered() const { return input_end - input_begin; }

  // Done makes every later read return 0, so the first error stays the one reported.
  void fail(std::string message, int errno_value = 0) {
    error = std::move(message);
    os_error = errno_value;
    mode = Mode::Done;
  }

  // Reads once from the file into `out`; 0 at its end or on an error (recorded).
  std::size_t read_file(void* out, std::size_t size) {
    if (at_eof) return 0;
    for (;;) {
      const ssize_t n = ::read(fd, out, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        fail(os_error_text(e), e);
      }
      at_eof = true;
      return 0;
    }
  }

  // Appends to the buffered input (moving what is left to the front); false at the end.
  bool refill() {
    // Needs free room after the move: a full buffer would ask for 0 bytes, and that result would
    // be taken for the end of the file. Callers refill only when empty or short of two bytes.
    if (input_begin > 0) {
      std::copy(input + input_begin, input + input_end, input);
      input_end -= input_begin;
      input_begin = 0;
    }
    const std::size_t n = read_file(input + input_end, sizeof input - input_end);
    input_end += n;
    return n > 0;
  }

  // At least `count` bytes buffered, unless the input ends first.
  void want(std::size_t count) {
    while (buffered() < count && mode != Mode::Done && refill()) {
    }
  }

  bool starts_gzip_member() const {
    return buffered() >= 2 && input[input_begin] == kGzipMagic[0] &&
           input[input_begin + 1] == kGzipMagic[1];
  }

  void start_gzip() {
    if (!zlib_ready) {
      // 15 is the largest window, and adding 16 makes zlib expect a gzip header and check its
      // trailer.
      if (inflateInit2(&zlib, 15 + 16) != Z_OK) throw std::bad_alloc();
      zlib_ready = true;
    } else {
      inflateReset(&zlib);
    }
    mode = Mode::Gzip;
  }

  std::size_t read_plain(char* out, std::size_t size) {
    // The bytes buffered to detect the format go out first; after them, reads bypass the buffer.
    if (buffered() > 0) {
      const std::size_t n = std::min(size, buffered());
      std::copy_n(input + input_begin, n, out);
      input_begin += n;
      return n;
    }
    return read_file(out, size);
  }

  std::size_t read_gzip(char* out, std::size_t size) {
    for (;;) {
      if (mode == Mode::MemberEnded) {
        // Another member may follow; anything else after a member is not part of the stream.
        want(2);
        if (mode == Mode::Done) return 0;
        if (buffered() == 0) {
          mode = Mode::Done;
          return 0;
        }
        if (!starts_gzip_member()) {
          fail("gzip: data after the end of the compressed stream");
          return 0;
        }
        start_gzip();
      }
      // At a plain end of file the mode is still Gzip, so inflate runs once more without input and
      // can hand out what it still holds.
      if (buffered() == 0 && !refill() && mode == Mode::Done) return 0;
      zlib.next_in = input + input_begin;
      zlib.avail_in = static_cast<uInt>(buffered());
      zlib.next_out = reinterpret_cast<Bytef*>(out);
      // zlib counts in 32 bits, so a larger request is served in part.
      zlib.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
      const uInt room = zlib.avail_out;
      const int status = inflate(&zlib, Z_NO_FLUSH);
      input_begin = input_end - zlib.avail_in;
      const std::size_t produced = room - zlib.avail_out;
      if (status == Z_STREAM_END) {
        mode = Mode::MemberEnded;
      } else if (status == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (status == Z_BUF_ERROR || (status == Z_OK && produced == 0)) {
        // No progress is an error only when the file has ended; otherwise the loop fetches more
        // input.
        if (buffered() == 0 && at_eof) {
          fail("gzip: unexpected end of file");
          return 0;
        }
      } else if (status != Z_OK) {
        fail(fmt::format("gzip: {}", zlib.msg != nullptr ? zlib.msg : "damaged data"));
        return 0;
      }
      // Header bytes or an empty member yield nothing, and returning 0 for them would look like
      // the end.
      if (produced > 0) return produced;
    }
  }
};

InputBytes::InputBytes(std::unique_ptr<State> state) : state_(std::move(state)) {}

InputBytes::InputBytes(int fd, InputLimits limits) : state_(std::make_unique<State>()) {
  // The descriptor stays the caller's to close, since `owns_fd` remains false.
  state_->fd = fd;
  state_->limits = limits;
}

// A moved-from object has no state, so only assignment and destruction are allowed on it.
InputBytes::InputBytes(InputBytes&&) noexcept = default;
InputBytes& InputBytes::operator=(InputBytes&&) noexcept = default;
InputBytes::~InputBytes() = default;

std::expected<InputBytes, std::string> InputBytes::open(const std::string& path,
                                                        InputLimits limits) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->owns_fd = true;
  state->limits = limits;
  return InputBytes(std::move(state));
}

std::size_t InputBytes::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (size == 0 || s.mode == State::Mode::Done) return 0;
  if (s.mode == State::Mode::Unknown) {
    // An input shorter than two bytes, even an empty one, is treated as plain.
    s.want(2);
    if (s.mode == State::Mode::Done) return 0;
    if (s.starts_gzip_member()) {
      s.start_gzip();
    } else {
      s.mode = State::Mode::Plain;
    }
  }
  const std::size_t n =
      s.mode == State::Mode::Plain ? s.read_plain(buffer, size) : s.read_gzip(buffer, size);
  // Compares with the room left, so the sum cannot overflow: with a limit of 100 and 90 delivered,
  // 10 more bytes pass and 11 fail. The refused chunk is not counted in `delivered`.
  if (n > s.limits.max_bytes - std::min(s.delivered, s.limits.max_bytes)) {
    s.fail(fmt::format("more than {} bytes", s.limits.max_bytes));
    s.exceeded_limit = true;
    return 0;
  }
  s.delivered += n;
  return n;
}

const std::string& InputBytes::error() const { return state_->error; }
int InputBytes::os_error() const { return state_->os_error; }
std::uint64_t InputBytes::delivered() const { return state_->delivered; }
bool InputBytes::exceeded_limit() const { return state_->exceeded_limit; }

}  // namespace kro_runtime
