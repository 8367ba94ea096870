/*
 * Turns a list of words into a Pathspec by passing them unchanged to parse_pathspec.
 */
#include "varn-cli/history/split_interactive.hpp"

#include <span>
#include <string>

#include "varn-cli/path_patterns.hpp"

namespace varn::cli {

Pathspec split_pathspec(std::span<const std::string> words) {
  return parse_pathspec(words);
}

}  // namespace varn::cli
