/*
 * Decides where a file about to be written would land relative to the working trees and the store
 * they share. Paths are first made absolute with directory links resolved, and from then on
 * compared by their components alone, so both sides of a comparison must have been resolved.
 * judge_written_destination ties the parts together: metadata first, then the bound git mirror,
 * then each tree's ignore rules in list order, and the first hit decides. A mirror binding or
 * ignore file that cannot be read becomes an error, not a guess.
 */
#include "varn-work/position/captured_destination.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/ignore.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// The file's place with its directories' links resolved, as a rename into them would land.
fs::path destination_resolved(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) absolute = file;
  absolute = absolute.lexically_normal();
  const fs::path name = absolute.filename();
  // A path ending in a slash has no last name to keep unresolved, so the whole of it is resolved.
  if (name.empty() || name == "." || name == "..") {
    fs::path whole = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : whole;
  }
  // Only the directory is resolved: with `/a/link` pointing to `/b`, `/a/link/f` becomes `/b/f`,
  // while a link at `f` itself stays. Parts that do not exist yet are kept as written.
  fs::path dir = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) dir = absolute.parent_path();
  return dir / name;
}

// The working tree's root as the resolved destinations are compared with it.
fs::path destination_tree(const fs::path& root) {
  std::error_code ec;
  fs::path tree = fs::weakly_canonical(root, ec);
  return ec ? root : tree;
}

// Whether the resolved place has a `.varn` or `.git` component anywhere: any repository's store,
// or git's own files, not only those of the trees over this store.
bool inside_any_repository_metadata(const fs::path& resolved) {
  return std::ranges::any_of(
      resolved, [](const fs::path& part) { return part == ".varn" || part == ".git"; });
}

// The git repository the store's mirror binding names, its links resolved: a relative `gitdir`
// is read from the primary's root, as the ferry reads it. None without a binding, and none for a
// git checkout, whose own files lie under its `.git`. A binding that cannot be read is an error:
// nobody can tell then where a write would land.
std::expected<std::optional<fs::path>, std::string> bound_mirror_repository(
    const fs::path& store_dir) {
  const fs::path config = core::git_mirror_path(core::StoreLayout::primary(store_dir)) / "config";
  auto bytes = core::read_with_retry(config);
  if (!bytes) {
    // No config file means no mirror is bound; any other read error is passed on.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(fmt::format("read {}: {}", cage_control_chars(display_path(config)),
                                       bytes.error().message()));
  }
  const codec::KeyValues entries =
      codec::parse_key_values(codec::utf8_lossy(codec::as_text(*bytes)));
  const auto gitdir = entries.find("gitdir");
  if (gitdir == entries.end() || gitdir->second.empty()) return std::nullopt;
  fs::path repository{gitdir->second};
  if (!repository.is_absolute()) {
    // A trailing slash would make parent_path() strip only the slash. `/w/.varn/` is cut to
    // `/w/.varn`, its parent is `/w`, and a gitdir of `../m.git` then names `/m.git`.
    fs::path store = store_dir.lexically_normal();
    if (!store.has_filename()) store = store.parent_path();
    repository = store.parent_path() / repository;
  }
  repository = destination_tree(repository.lexically_normal());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(repository / ".git", ec))) return std::nullopt;
  return repository;
}

// Purely lexical, so both paths must already be resolved. `dir` itself counts as below, since its
// relative path is `.`; an empty result means the two have no common base.
bool lies_below(const fs::path& resolved, const fs::path& dir) {
  const fs::path relative = resolved.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::expected<bool, std::string> next_capture_records(const fs::path& root, const fs::path& file) {
  const fs::path tree = destination_tree(root);
  const fs::path relative = destination_resolved(file).lexically_relative(tree);
  if (relative.empty() || relative == ".") return false;
  std::string slash;
  // Each leading directory in slash form, outermost first: `a/b/c.txt` gives `a` and `a/b`, while
  // `slash` ends as the full path.
  std::vector<std::string> directories;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name == "..") return false;
    // The walk never enters these, at any depth.
    if (name == ".varn" || name == ".git") return false;
    if (!slash.empty()) {
      directories.push_back(slash);
      slash += '/';
    }
    slash += name;
  }
  // Read only once the file is known to lie in the tree outside metadata, so a broken ignore file
  // does not matter for other destinations.
  auto rules = load_ignore_file(tree / ".varnignore");
  if (!rules) return std::unexpected(std::move(rules.error()));
  // A pruned directory is not walked, so a file below it is left out whatever the rules say of the
  // file itself.
  for (const std::string& directory : directories) {
    if (dir_pruned_by_rules(*rules, directory)) return false;
  }
  return match_path_rules(*rules, slash).kind != RuleMatch::Kind::kMatched;
}

bool lies_in_repository_metadata(const fs::path& root, const fs::path& file) {
  const fs::path relative = destination_resolved(file).lexically_relative(destination_tree(root));
  if (relative.empty()) return false;
  for (const fs::path& part : relative) {
    // `..` can only lead the relative path, and it means the file is outside this root.
    if (part == "..") return false;
    if (part == ".varn" || part == ".git") return true;
  }
  return false;
}

std::vector<fs::path> working_trees_over_store(const fs::path& root,
                                               const core::StoreLayout& layout) {
  // The root must stay first: judge_written_destination takes index 0 for the verb's own tree.
  // When the root is also the primary it is listed twice, and the first entry decides.
  std::vector<fs::path> trees{root};
  fs::path store = layout.store_dir.lexically_normal();
  if (!store.has_filename()) store = store.parent_path();
  if (store.filename() == ".varn") {
    // A bare relative `.varn` has no parent path; its tree is then the current directory.
    trees.push_back(store.has_parent_path() ? store.parent_path() : fs::path("."));
  }
  for (const core::LaneRecord& lane : core::load_lane_registry(layout)) {
    trees.push_back(lane.path);
  }
  return trees;
}

bool lies_in_shared_metadata(const std::vector<fs::path>& trees, const fs::path& store_dir,
                             const fs::path& file) {
  const fs::path relative =
      destination_resolved(file).lexically_relative(destination_tree(store_dir));
  // The store directory itself counts as inside, as its relative path is `.`.
  if (!relative.empty() && *relative.begin() != "..") return true;
  return std::ranges::any_of(
      trees, [&](const fs::path& tree) { return lies_in_repository_metadata(tree, file); });
}

std::expected<WrittenDestination, std::string> judge_written_destination(
    const std::vector<fs::path>& trees, const fs::path& store_dir, const fs::path& file) {
  const WrittenDestination metadata{
      .kind = WrittenDestination::Kind::kSharedMetadata, .tree = {}, .own_tree = false};
  const fs::path resolved = destination_resolved(file);
  // Comes before any file is read, so a metadata destination is reported even when the binding or
  // an ignore file is unreadable.
  if (lies_in_shared_metadata(trees, store_dir, file) || inside_any_repository_metadata(resolved)) {
    return metadata;
  }
  auto mirror = bound_mirror_repository(store_dir);
  if (!mirror) return std::unexpected(std::move(mirror.error()));
  // The outer optional is empty when no separate mirror applies, and the check is then skipped.
  if (*mirror && lies_below(resolved, **mirror)) return metadata;
  // Stops at the first tree that would record the file. An unreadable ignore file in a tree
  // reached before that ends the judgement with its error.
  for (std::size_t k = 0; k < trees.size(); ++k) {
    auto captured = next_capture_records(trees[k], file);
    if (!captured) return std::unexpected(std::move(captured.error()));
    if (*captured) {
      return WrittenDestination{
          .kind = WrittenDestination::Kind::kCaptured, .tree = trees[k], .own_tree = k == 0};
    }
  }
  return WrittenDestination{};
}

std::string captured_tree_phrase(const WrittenDestination& where) {
  if (where.own_tree) return "the working tree";
  std::error_code ec;
  fs::path shown = fs::absolute(where.tree, ec);
  if (ec) shown = where.tree;
  shown = shown.lexically_normal();
  // Drops a trailing slash, so `/w/` is shown as `/w`; the root `/` has no relative part and
  // stays.
  if (!shown.has_filename() && shown.has_relative_path()) shown = shown.parent_path();
  return "the working tree at " + cage_control_chars(display_path(shown));
}

}  // namespace varn::work
