#pragma once
// The files a verb is about to write into the working tree or remove from it, kept until the
// verb's record stands: should the record fail, the tree is put back as the verb found it, so a
// failure never leaves the disk showing work that nothing records (the next capture would take
// it in as edits of the user's own).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/worktree/tree_paths.hpp"

namespace varn::core {

class TreeKeep {
 public:
  explicit TreeKeep(std::filesystem::path root) : root_(std::move(root)) {}
  // Puts everything kept back, unless the work was released: a verb that returns early with an
  // error leaves the tree as it found it.
  ~TreeKeep();
  TreeKeep(const TreeKeep&) = delete;
  TreeKeep& operator=(const TreeKeep&) = delete;

  // Keeps what stands at the path before the verb writes or removes it; a path already kept is
  // kept once. The error names the path.
  std::expected<void, std::string> keep(std::string_view path);
  // Puts every kept path back, the last kept first, and keeps nothing afterwards. Answers the
  // paths that could not be put back, each with why ("{path}: {reason}").
  std::vector<std::string> put_back();
  // The verb's work stands: the second names go and nothing is put back.
  void release();

 private:
  std::filesystem::path root_;
  std::vector<KeptTreeFile> kept_;
};

}  // namespace varn::core
