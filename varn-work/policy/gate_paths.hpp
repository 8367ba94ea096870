#pragma once
// The `{paths}` that gates and pipeline steps receive: the paths a change touches, as text with
// "/" separators.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/text/delta.hpp"

namespace varn::work {

// Every path the rows name: each row's path and, for a move, its source; in row order.
std::vector<std::string> gate_scratch_files(std::span<const PathChange> rows);

// Each path as text (invalid UTF-8 replaced) with every "\" turned into "/", in the same order;
// sorting and removing repeats is the caller's.
std::vector<std::string> touched_path_texts(std::span<const std::string> paths);

// The argument that hands one path to a gate's program: the path itself, or "./" and the path when
// it begins with "-", so that no file name (which a patch may bring) is read as an option.
std::string gate_path_argument(std::string_view path);

}  // namespace varn::work
