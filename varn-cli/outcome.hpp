#pragma once
// The two values a verb ends in: an Outcome that renders itself for the requested output shape,
// or a CliError carrying a message and a short code. Only the dispatcher writes either.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varn::cli {

enum class OutputMode : std::uint8_t { kHuman = 0, kPorcelain = 1, kJson = 2 };

struct CliError {
  std::string message;
  std::string_view code = "error";  // always a static snake_case literal
};

// A general refusal with the code "error".
CliError cli_error(std::string message);
CliError cli_error(std::string message, std::string_view code);

// {"contract":14,"error":{"code":...,"message":...}} with no trailing line feed.
std::string error_json(const CliError& error);

class Outcome {
 public:
  virtual ~Outcome() = default;
  virtual std::string render(OutputMode mode) const = 0;
  // When present these bytes are written verbatim and render() is not called.
  virtual std::optional<std::span<const std::uint8_t>> raw_bytes() const { return std::nullopt; }
  virtual std::optional<std::string> note() const { return std::nullopt; }
  virtual std::uint8_t exit_status() const { return 0; }
};

using OutcomePtr = std::unique_ptr<Outcome>;
using VerbResult = std::expected<OutcomePtr, CliError>;

// The same text for every mode.
class TextOutcome : public Outcome {
 public:
  explicit TextOutcome(std::string text, std::optional<std::string> note = std::nullopt,
                       std::uint8_t status = 0)
      : text_(std::move(text)), note_(std::move(note)), status_(status) {}
  std::string render(OutputMode) const override { return text_; }
  std::optional<std::string> note() const override { return note_; }
  std::uint8_t exit_status() const override { return status_; }

 private:
  std::string text_;
  std::optional<std::string> note_;
  std::uint8_t status_;
};

OutcomePtr text_outcome(std::string text, std::optional<std::string> note = std::nullopt,
                        std::uint8_t status = 0);

// Raw bytes (cat, seek --read); rendered as text only with invalid UTF-8 replaced.
class BytesOutcome : public Outcome {
 public:
  explicit BytesOutcome(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::string render(OutputMode) const override;
  std::optional<std::span<const std::uint8_t>> raw_bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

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

}  // namespace varn::cli
