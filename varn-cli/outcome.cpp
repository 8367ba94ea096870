/*
 * Builds the error document and the outcome values that are more than a one-line getter, with JSON
 * text going through the shared writers.
 */
#include "varn-cli/outcome.hpp"

#include "varn-cli/json.hpp"

namespace varn::cli {

std::string error_json(const CliError& error) {
  std::string out = json_document_start();
  out += ",\"error\":{\"code\":";
  write_json_string(error.code, out);
  out += ",\"message\":";
  write_json_string(error.message, out);
  // The first brace closes the error object, the second the document opened by
  // json_document_start.
  out += "}}";
  return out;
}

OutcomePtr text_outcome(std::string text, std::optional<std::string> note, std::uint8_t status) {
  return std::make_unique<TextOutcome>(std::move(text), std::move(note), status);
}

std::string ModeTextsOutcome::render(OutputMode mode) const {
  switch (mode) {
    case OutputMode::kPorcelain:
      return porcelain_;
    case OutputMode::kJson:
      return json_;
    // Human text is returned after the switch, which also gives a mode outside the listed ones a
    // result.
    case OutputMode::kHuman:
      break;
  }
  return human_;
}

std::string BytesOutcome::render(OutputMode) const {
  return lossy_utf8(bytes_);
}

}  // namespace varn::cli
