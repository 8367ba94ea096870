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

#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"

// The command line reads the services by their own names.
namespace varn::cli {
using namespace varn::work;
}  // namespace varn::cli
// The same for the test support beside them.
namespace varn::work::testing {}
namespace varn::cli::testing {
using namespace varn::work::testing;
}  // namespace varn::cli::testing

namespace varn::cli {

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

// Three finished texts, one per output mode.
class ModeTextsOutcome : public Outcome {
 public:
  ModeTextsOutcome(std::string human, std::string porcelain, std::string json)
      : human_(std::move(human)), porcelain_(std::move(porcelain)), json_(std::move(json)) {}
  std::string render(OutputMode mode) const override;

 private:
  std::string human_;
  std::string porcelain_;
  std::string json_;
};

// Raw bytes (cat, seek --read); rendered as text only with invalid UTF-8 replaced.
class BytesOutcome : public Outcome {
 public:
  explicit BytesOutcome(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::string render(OutputMode) const override;
  std::optional<std::span<const std::uint8_t>> raw_bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace varn::cli
