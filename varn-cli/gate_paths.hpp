#pragma once
// The `{paths}` that gates and pipeline steps receive: the paths a change touches, as text with
// "/" separators.

#include <span>
#include <string>
#include <vector>

#include "varn-cli/render/delta.hpp"

namespace varn::cli {

// Every path the rows name: each row's path and, for a move, its source; in row order.
std::vector<std::string> gate_scratch_files(std::span<const PathChange> rows);

// Each path as text (invalid UTF-8 replaced) with every "\" turned into "/", in the same order;
// sorting and removing repeats is the caller's.
std::vector<std::string> touched_path_texts(std::span<const std::string> paths);

}  // namespace varn::cli
