/*
 * Compiling accepts every pattern and returns an empty program, and matching answers false for
 * every line, reading neither argument.
 */
#include "varn-cli/ere/ere.hpp"

namespace varn::cli {

struct EreProgram {};

std::expected<ErePattern, EreError> ere_compile(std::string_view /*pattern*/) {
  return ErePattern(std::make_shared<const EreProgram>());
}

bool ere_line_matches(const ErePattern& /*pattern*/, std::string_view /*line*/,
                      bool /*ignore_case*/, bool /*whole_word*/) {
  return false;
}

}  // namespace varn::cli
