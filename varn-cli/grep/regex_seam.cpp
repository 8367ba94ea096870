/*
 * Compiling turns every pattern into an error text and never yields a GrepRegex; matching answers
 * false for any input.
 */
#include "varn-cli/grep/regex_seam.hpp"

namespace varn::cli {

struct GrepRegex {};

std::expected<std::shared_ptr<const GrepRegex>, std::string> grep_regex_compile(
    std::string_view) {
  return std::unexpected(std::string("-E is not available yet in this build"));
}

bool grep_regex_matches(const GrepRegex&, std::string_view, bool, bool) { return false; }

}  // namespace varn::cli
