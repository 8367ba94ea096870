#include "varn-core/worktree/tree_keep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace varn::core {

TreeKeep::~TreeKeep() {
  (void)put_back();
}

std::expected<void, std::string> TreeKeep::keep(std::string_view path) {
  if (std::ranges::any_of(kept_, [&](const KeptTreeFile& kept) { return kept.path == path; })) {
    return {};
  }
  auto kept = keep_tree_file(root_, path);
  if (!kept) return std::unexpected(std::move(kept.error()));
  kept_.push_back(std::move(*kept));
  return {};
}

std::vector<std::string> TreeKeep::put_back() {
  std::vector<std::string> failed;
  for (auto kept = kept_.rbegin(); kept != kept_.rend(); ++kept) {
    if (auto back = restore_kept_tree_file(root_, *kept); !back) {
      failed.push_back(fmt::format("{}: {}", kept->path, back.error()));
    }
  }
  kept_.clear();
  return failed;
}

void TreeKeep::release() {
  for (const KeptTreeFile& kept : kept_) release_kept_tree_file(root_, kept);
  kept_.clear();
}

}  // namespace varn::core
