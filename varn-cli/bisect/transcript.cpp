/*
 * Returns an empty transcript for any state and an error for any text to parse.
 */
#include "varn-cli/bisect/transcript.hpp"

namespace varn::cli {

std::string write_bisect_transcript(const BisectState&) {
  return {};
}

std::expected<std::vector<BisectDirective>, std::string> parse_bisect_transcript(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace varn::cli
