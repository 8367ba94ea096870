#pragma once
// The one usage text the program carries, and the fixed texts of the general help around it.

#include <string_view>

namespace varn::cli {

// "usage:", one line per verb form, an empty line, then the closing paragraphs; lines separated
// by "\n" with no line feed after the last.
extern const std::string_view kUsageText;

// The general help's first placeholder.
extern const std::string_view kAlphaNote;
// The page that says what the alpha covers, and what it does not.
extern const std::string_view kAlphaPageUrl;

}  // namespace varn::cli
