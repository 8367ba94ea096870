/*
 * Turns the paths of a change into what a gate's program receives, keeping order and repeats.
 */
#include "varn-work/policy/gate_paths.hpp"

#include "varn-codec/utf8.hpp"

namespace varn::work {

std::vector<std::string> gate_scratch_files(std::span<const PathChange> rows) {
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const PathChange& row : rows) {
    paths.push_back(row.path);
    // The source follows its target: a move from "a" to "b" gives "b", "a".
    if (row.old_path) paths.push_back(*row.old_path);
  }
  return paths;
}

std::vector<std::string> touched_path_texts(std::span<const std::string> paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const std::string& path : paths) texts.push_back(codec::to_slash_path(path));
  return texts;
}

std::string gate_path_argument(std::string_view path) {
  // "-rf" becomes "./-rf", which names the same file.
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace varn::work
