#pragma once
// Writing standard output and standard error, each serialised, and the lossy reading of bytes as
// UTF-8 that every text view of content shares.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace varn::work {

// Result of writing standard output.
struct WriteResult {
  enum class Kind { kWritten, kBrokenPipe, kOtherError } kind = Kind::kWritten;
  std::error_code error;
};

WriteResult write_stdout_bytes(std::span<const std::uint8_t> bytes);
WriteResult write_stdout_text(std::string_view text);
// The same for standard error, serialised with write_stderr_line.
WriteResult write_stderr_bytes(std::span<const std::uint8_t> bytes);
// The status unchanged unless the write failed other than by a broken pipe, in which case the
// failure is reported on standard error and the status is 1.
std::uint8_t stdout_exit_status(const WriteResult& result, std::uint8_t status);
// Writes the text and a line feed to standard error; failures there are ignored.
void write_stderr_line(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace varn::work
