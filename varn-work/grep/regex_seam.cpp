/*
 * Passes compiling and line matching on to the ERE engine, keeping the compiled pattern in a
 * shared, immutable object.
 */
#include "varn-work/grep/regex_seam.hpp"

#include "varn-work/ere/ere.hpp"

namespace varn::work {

// Defined here and only declared in the header, so callers hold it by pointer or reference without
// reaching the pattern inside.
struct GrepRegex {
  ErePattern pattern;
};

std::expected<std::shared_ptr<const GrepRegex>, std::string> grep_regex_compile(
    std::string_view pattern) {
  auto compiled = ere_compile(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error().message));
  return std::make_shared<const GrepRegex>(GrepRegex{std::move(*compiled)});
}

EreAnswer grep_regex_matches(const GrepRegex& regex, std::string_view line, bool ignore_case,
                             bool whole_word, EreBudget& budget) {
  return ere_search_line(regex.pattern, line, ignore_case, whole_word, budget);
}

}  // namespace varn::work
