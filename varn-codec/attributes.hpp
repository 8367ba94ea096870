#pragma once
// The .varnattributes rules: the grammar of the tracked file that gives each path its visibility,
// and the glob dialect its patterns (and view patterns and pathspecs) are written in.

#include <string>
#include <string_view>

namespace varn::codec {

// Whole-path match, case-sensitive: "*" is any run without "/", "**" any run at all; every
// other character stands for itself. Runs in time proportional to pattern length times path
// length, whatever the pattern: patterns arrive in tracked files from peers.
bool glob_match(std::string_view pattern, std::string_view path);

// A copy with every backslash turned into a solidus.
std::string slash_path_from_str(std::string_view text);

}  // namespace varn::codec
