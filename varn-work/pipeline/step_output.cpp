#include "varn-work/pipeline/step_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace varn::work {

namespace {

constexpr std::size_t kStepOutputChunk = 16 * 1024;

}  // namespace

std::vector<std::uint8_t> read_handle_to_end(std::optional<core::OwnedFd> handle) {
  std::vector<std::uint8_t> bytes;
  if (!handle) return bytes;
  std::size_t filled = 0;
  for (;;) {
    // Read straight into the buffer's spare room; the buffer grows with what arrives.
    if (bytes.size() - filled < kStepOutputChunk) bytes.resize(filled + kStepOutputChunk);
    const ssize_t n = ::read(handle->get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  // The reading is over whatever the close says.
  (void)handle->close();
  return bytes;
}

std::vector<std::uint8_t> drain_step_stderr(std::optional<core::OwnedFd> handle) {
  return read_handle_to_end(std::move(handle));
}

}  // namespace varn::work
