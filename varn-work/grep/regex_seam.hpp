#pragma once
// The grep/ folder: what grep matches content with. It includes ere/ only.
//
// Where the search meets the regular-expression engine: compiling an -E pattern, and asking
// whether one line matches under -i and -w.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "varn-work/ere/ere.hpp"

namespace varn::work {

struct GrepRegex;

// The compiled pattern, or the engine's refusal text (with its position where it has one).
std::expected<std::shared_ptr<const GrepRegex>, std::string> grep_regex_compile(
    std::string_view pattern);

EreAnswer grep_regex_matches(const GrepRegex& regex, std::string_view line, bool ignore_case,
                             bool whole_word, EreBudget& budget);

}  // namespace varn::work
