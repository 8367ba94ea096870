/*
 * Answers path questions for a patch run, mostly by handing them to the core worktree helpers and
 * to path_tiers_at_version. The two functions with logic of their own, check_rename_paths and
 * probe_case_folding, settle what they can from the names and ask the same_file probe last.
 */
#include "varn-work/position/patch_paths.hpp"

#include "varn-codec/path_order.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace fs = std::filesystem;

std::optional<fs::path> canonicalize_path(const fs::path& path) {
  return core::canonical_path(path);
}

fs::path lowercase_path(const fs::path& path) {
  return core::case_fold_key(path.string());
}

std::optional<std::string> first_link_component(const fs::path& root, std::string_view path) {
  const std::optional<fs::path> link = core::first_link_on_path(root, fs::path(path));
  if (!link) return std::nullopt;
  return link->generic_string();
}

bool canonical_under_root(const fs::path& a, const fs::path& b) {
  return core::canonical_same_file(a, b);
}

bool check_rename_paths(const fs::path& root, std::string_view a, std::string_view b,
                        const SameFileProbe& same_file) {
  // Equality comes before the other checks, so one name given twice is true even with nothing on
  // disk.
  if (codec::paths_equal(a, b)) return true;
  if (!codec::validate_repo_path(a) || !codec::validate_repo_path(b)) return false;
  // With ln linking to d, d/a.txt and ln/a.txt are refused here although both lead to one file.
  if (first_link_component(root, a) || first_link_component(root, b)) return false;
  return same_file(root / fs::path(a), root / fs::path(b));
}

bool probe_case_folding(const fs::path& path, const SameFileProbe& same_file) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().string();
  const std::string flipped = core::case_flipped_name(name);
  // A name such as 123 flips to itself, and asking about it would compare the file with itself and
  // wrongly report folding.
  if (flipped == name) return false;
  return same_file(path, path.parent_path() / flipped);
}

std::expected<std::vector<TierRecord>, CliError> patch_landed_tiers(
    const Workspace& workspace, const codec::Oid& version, std::span<const std::string> paths) {
  return path_tiers_at_version(workspace, version, paths);
}

}  // namespace varn::work
