#include "varn-work/position/visibility_list.hpp"

#include <algorithm>
#include <utility>

#include "varn-codec/attributes.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/ignore.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

std::expected<std::vector<PathVisibility>, std::string> working_tree_visibility(
    const std::filesystem::path& root) {
  // The capture's own readers, so the list answers exactly what a capture of the same tree
  // would seal, and refuses exactly what it refuses.
  auto rules = attribute_rules_on_disk(root);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto ignore = load_ignore_file(root / ".varnignore");
  if (!ignore) return std::unexpected(ignore.error());
  auto walked = walk_working_files(root, IgnoreWalkFilter(*ignore));
  if (!walked) return std::unexpected(std::move(walked.error()));

  std::vector<PathVisibility> rows;
  rows.reserve(walked->files.size());
  for (WalkedFile& file : walked->files) {
    // Only regular files are ever captured: a link to a directory is captured by the
    // directory's own path, and a FIFO, socket or dangling link never.
    if (file.kind != WalkedKind::kFile) continue;
    // The text the walk's filter was asked with.
    const std::string text = file.carriable ? file.relative : codec::utf8_lossy(file.relative);
    PathVisibility row;
    row.visibility = codec::visibility_for_path(*rules, text);
    row.at_default_tier = codec::path_at_default_tier(*rules, text);
    row.path = std::move(file.relative);
    rows.push_back(std::move(row));
  }
  // The walk lists in this order already; sorting here keeps the promise whatever a walk does.
  std::stable_sort(rows.begin(), rows.end(), [](const PathVisibility& a, const PathVisibility& b) {
    return codec::compare_paths(a.path, b.path) < 0;
  });
  return rows;
}

}  // namespace varn::work
