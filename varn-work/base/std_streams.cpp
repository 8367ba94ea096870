/*
 * Writes bytes to the two standard streams and decodes possibly invalid UTF-8 for display. Each
 * stream has its own mutex, held for a whole write, and the outcome returns as a WriteResult that
 * stdout_exit_status turns into an exit status.
 */
#include "varn-work/base/std_streams.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace varn::work {

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Smallest code point that needs this length. It catches overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // Still zero for a stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The shift leaves just the lead byte's payload bits: for E2 82 AC the mask is 0x0F, giving 2,
    // and the two continuation bytes bring it to 0x20AC.
    std::uint32_t cp = b & (0x7F >> len);
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t c = bytes[i + j];
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (j < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement per maximal invalid prefix, as the usual lossy decoders do.
      out += kReplacement;
      // Skips only the bytes accepted so far. In E2 82 41 the loop stops at j = 2, so 41 is read
      // again as a plain letter.
      i += (j == 0 ? 1 : j);
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

namespace {
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Writes everything, retrying on EINTR and short writes.
std::error_code write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

namespace {
// Writes go straight to the descriptor, so there is nothing buffered left to flush.
WriteResult write_stream_bytes(std::mutex& mutex, int fd, std::span<const std::uint8_t> bytes) {
  // Held across the retries, so a short write cannot let another thread's output in between its
  // two halves.
  std::lock_guard lock(mutex);
  const std::error_code ec = write_all(fd, bytes.data(), bytes.size());
  if (!ec) return {};
  if (ec.value() == EPIPE) return {WriteResult::Kind::kBrokenPipe, ec};
  return {WriteResult::Kind::kOtherError, ec};
}
}  // namespace

WriteResult write_stdout_bytes(std::span<const std::uint8_t> bytes) {
  return write_stream_bytes(stdout_mutex(), STDOUT_FILENO, bytes);
}

WriteResult write_stderr_bytes(std::span<const std::uint8_t> bytes) {
  return write_stream_bytes(stderr_mutex(), STDERR_FILENO, bytes);
}

WriteResult write_stdout_text(std::string_view text) {
  return write_stdout_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint8_t stdout_exit_status(const WriteResult& result, std::uint8_t status) {
  // A reader that closed the pipe early is no failure of the command, so its status stands.
  if (result.kind != WriteResult::Kind::kOtherError) return status;
  write_stderr_line("varn: failed writing to stdout: " + result.error.message());
  return 1;
}

// Takes the stderr mutex itself, which is not recursive, so it must not be called with that lock
// held. The line feed joins the text in one buffer to keep both under the same write.
void write_stderr_line(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  std::string line(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

}  // namespace varn::work
