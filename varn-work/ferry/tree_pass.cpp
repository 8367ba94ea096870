/*
 * Builds the git tree that mirrors one version of the workspace, and answers questions the ferry
 * has about versions: which still lack a mirror, whether one alters tickets, and what became of a
 * reviewed change. The tree starts from a comparison of the version's manifest with that of a base
 * version, collected by path as blobs to place and paths to remove. These changes are then laid
 * over a start tree one directory level at a time, so paths without a change keep what the start
 * tree holds. Changed content that is not internal gets no blob; its paths are handed back beside
 * the tree.
 */
#include "varn-work/ferry/tree_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "varn-codec/utf8.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/ferry/mirror_commit.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/git/tree_walk.hpp"
#include "varn-work/sync/mirror_objects.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Git's octal mode for a regular file that is not executable.
constexpr std::uint32_t kMirrorPlainFileMode = 0100644;

// The tree of the commit the text names, when it names one whose tree loads.
std::optional<core::GitTree> mirror_base_tree(const core::GitLibrary& git,
                                              git_repository* repository,
                                              const std::optional<std::string>& base_commit) {
  // A failure at any step gives no tree instead of an error. `mirror_pass` then records no change
  // for conflicted paths, and the start tree's entries stand.
  if (!base_commit) return std::nullopt;
  auto id = git_oid_from_text(git, *base_commit);
  if (!id) return std::nullopt;
  auto commit = lookup_git_commit(git, repository, *id);
  if (!commit) return std::nullopt;
  git_tree* tree = nullptr;
  if (git.commit_tree(&tree, commit->get()) != 0) return std::nullopt;
  return core::GitTree(tree);
}

using TicketEntries = std::vector<std::pair<std::string, codec::ManifestEntry>>;

TicketEntries ticket_entries_of(const codec::ManifestMap& entries) {
  TicketEntries out;
  for (const auto& [path, entry] : ticket::ticket_path_in_dir(entries)) {
    // Stopping at the first path past the tickets counts on the range coming in path order. A path
    // before that point which is not in the tickets directory is skipped.
    if (ticket::past_ticket_paths(path)) break;
    if (ticket::tickets_dir(path)) out.emplace_back(path, entry);
  }
  return out;
}

// What a projection changes in its start tree, by path: a blob to place, or nothing to remove.
using TreeChanges = std::map<std::string, std::optional<GitBlobEntry>>;

constexpr std::uint32_t kMirrorTreeMode = 0040000;

// One directory level rebuilt over its start tree: untouched entries (subtrees included) are
// kept by id, so only the directories on a changed path are read and written again. A directory
// left empty goes, except the root; a name both a file and a directory ends up a directory.
std::expected<std::optional<git_oid>, CliError> rebuild_tree_level(const core::GitLibrary& git,
                                                                   git_repository* repository,
                                                                   const git_tree* start,
                                                                   const TreeChanges& changes,
                                                                   bool root) {
  // A builder made from `start` already holds its entries, so only changed names need touching; a
  // null `start` gives an empty builder.
  git_treebuilder* made = nullptr;
  if (const int rc = git.treebuilder_new(&made, repository, start); rc != 0) {
    return std::unexpected(mirror_error_from_git(git, rc));
  }
  const core::GitTreeBuilder builder(made);
  std::map<std::string, TreeChanges> below;
  std::vector<std::pair<std::string, const std::optional<GitBlobEntry>*>> files;
  // Splits by the first path segment: `src/a/b.txt` is filed under `src` as `a/b.txt`, while
  // `README` is a file of this level. Each recursion takes off one more segment.
  for (const auto& [path, change] : changes) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
      files.emplace_back(path, &change);
    } else {
      below[path.substr(0, slash)].emplace(path.substr(slash + 1), change);
    }
  }
  std::set<std::string> directories;
  for (const auto& [name, nested] : below) {
    // Stays empty when the name is new or belongs to a file in the start tree; the subdirectory is
    // then built from nothing.
    core::GitTree sub_start;
    if (start != nullptr) {
      const git_tree_entry* entry = git.tree_entry_byname(start, name.c_str());
      if (entry != nullptr && git.tree_entry_type(entry) == GIT_OBJECT_TREE) {
        git_tree* found = nullptr;
        if (const int rc = git.tree_lookup(&found, repository, git.tree_entry_id(entry)); rc != 0) {
          return std::unexpected(mirror_error_from_git(git, rc));
        }
        sub_start = core::GitTree(found);
      }
    }
    auto sub = rebuild_tree_level(git, repository, sub_start.get(), nested, false);
    if (!sub) return std::unexpected(std::move(sub.error()));
    // No id means that nothing is left below. The name is then removed only if the start tree had
    // a directory there; a file of that name is left to the loop over `files`.
    if (*sub) {
      if (const int rc = git.treebuilder_insert(nullptr, builder.get(), name.c_str(), &**sub,
                                                static_cast<git_filemode_t>(kMirrorTreeMode));
          rc != 0) {
        return std::unexpected(mirror_error_from_git(git, rc));
      }
      directories.insert(name);
    } else if (sub_start) {
      (void)git.treebuilder_remove(builder.get(), name.c_str());
    }
  }
  // Files come after directories. When `d/x` gives way to a file `d`, the emptied directory is
  // removed first and the file then takes the name.
  for (const auto& [name, change] : files) {
    // When a file `d` becomes `d/x`, the changes hold both a removal of `d` and a blob at `d/x`.
    // Without this skip the removal would delete the directory just placed.
    if (directories.contains(name)) continue;
    // The result of a removal is ignored, since the start tree may not have the path at all and
    // there is then nothing to remove.
    if (*change) {
      if (const int rc =
              git.treebuilder_insert(nullptr, builder.get(), name.c_str(), &(*change)->id,
                                     static_cast<git_filemode_t>((*change)->mode));
          rc != 0) {
        return std::unexpected(mirror_error_from_git(git, rc));
      }
    } else {
      (void)git.treebuilder_remove(builder.get(), name.c_str());
    }
  }
  // Tells the level above to drop the directory. The root is written even when empty, so
  // `mirror_pass` can dereference the id of a successful build without a check.
  if (!root && git.treebuilder_entrycount(builder.get()) == 0) return std::optional<git_oid>{};
  git_oid written{};
  if (const int rc = git.treebuilder_write(&written, builder.get()); rc != 0) {
    return std::unexpected(mirror_error_from_git(git, rc));
  }
  return std::optional<git_oid>(written);
}

// The mode the start tree gives the path's blob, or a plain file's.
std::uint32_t start_mode(const core::GitLibrary& git, const git_tree* start,
                         const std::string& git_path) {
  // A changed file keeps the mode it has in git, such as 100755 for an executable. A new path, or
  // one that was a directory, gets 100644.
  if (start == nullptr) return kMirrorPlainFileMode;
  git_tree_entry* found = nullptr;
  if (git.tree_entry_bypath(&found, start, git_path.c_str()) != 0) return kMirrorPlainFileMode;
  // An entry found by path is the caller's to free, unlike one found by name, which its tree owns.
  const core::GitTreeEntry held(found);
  if (git.tree_entry_type(held.get()) != GIT_OBJECT_BLOB) return kMirrorPlainFileMode;
  return static_cast<std::uint32_t>(git.tree_entry_filemode(held.get()));
}

}  // namespace

// `src\a.txt` becomes `src/a.txt`, which `rebuild_tree_level` can split into directories. Bytes
// that are not valid UTF-8 are replaced, so the result can differ from the manifest's own path and
// must not be used to look up manifest entries.
std::string mirror_git_path(std::string_view manifest_path) {
  std::string text = codec::utf8_lossy(manifest_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<MirrorTree, CliError> mirror_pass(Workspace& workspace, git_repository* repository,
                                                const codec::Oid& version,
                                                const git_tree* start_tree,
                                                const std::optional<std::string>& base_commit,
                                                const std::optional<codec::Oid>& base_version) {
  auto library = mirror_git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const core::GitLibrary& git = **library;
  const core::Engine& engine = workspace.engine;

  const std::optional<core::GitTree> base_tree = mirror_base_tree(git, repository, base_commit);
  // Nodes live in an ordered map: building further nodes of a lazily held graph moves none.
  const codec::ChangeNode* node = engine.graph_node(version);
  if (node == nullptr) {
    return std::unexpected(
        cli_error(fmt::format("unknown change {}", codec::oid_short_hex(version))));
  }
  const codec::ManifestMap& manifest = node->manifest.entries();
  static const codec::ManifestMap kNoEntries;
  // No base version, or one the graph does not hold, counts as an empty manifest: nothing is
  // removed and each entry is treated as new.
  const codec::ChangeNode* base_node = base_version ? engine.graph_node(*base_version) : nullptr;
  const codec::ManifestMap& base =
      base_node != nullptr ? base_node->manifest.entries() : kNoEntries;
  const core::ConflictMap& conflicts = engine.conflicts;

  TreeChanges changes;
  // Removals go in first so that a later blob can overwrite them. If the base has `src\a.txt` and
  // the manifest `src/a.txt`, both map to the same git path and the blob must win.
  for (const auto& [path, entry] : base) {
    if (!manifest.contains(path)) changes[mirror_git_path(path)] = std::nullopt;
  }

  std::vector<std::string> omitted;
  for (const auto& [path, entry] : manifest) {
    // An entry equal to the base's is left to the start tree and is not reported as omitted,
    // whatever its visibility.
    if (const auto before = base.find(path); before != base.end() && before->second == entry) {
      continue;
    }
    if (ticket::tickets_dir(path)) continue;
    std::string git_path = mirror_git_path(path);
    // A conflicted path takes the blob and mode of the base commit, and its own content is not
    // read. If that commit lacks the path, no change is recorded.
    if (conflicts.contains(path)) {
      if (!base_tree) continue;
      git_tree_entry* found = nullptr;
      if (git.tree_entry_bypath(&found, base_tree->get(), git_path.c_str()) == 0) {
        const core::GitTreeEntry held(found);
        changes[git_path] =
            GitBlobEntry{*git.tree_entry_id(held.get()),
                         static_cast<std::uint32_t>(git.tree_entry_filemode(held.get()))};
      }
      continue;
    }
    // Judged before the object is read, so an entry that is not internal is reported by its path
    // without its content being opened.
    if (!entry.visibility.is_internal()) {
      omitted.push_back(std::move(git_path));
      continue;
    }
    auto read = read_object_for_mirror(workspace, entry.address);
    if (!read) return std::unexpected(cli_error_from_codec(read.error()));
    // A failed read has already ended the pass. A read that succeeds with something other than a
    // plain object only adds the path to the omitted ones.
    const auto* plain = std::get_if<MirrorObject>(&*read);
    // The seal counts as well as the entry: content sealed more narrowly never reaches git.
    if (plain == nullptr || !plain->visibility.is_internal()) {
      omitted.push_back(std::move(git_path));
      continue;
    }
    git_oid blob{};
    if (const int rc = git.blob_create_from_buffer(&blob, repository, plain->bytes.data(),
                                                   plain->bytes.size());
        rc != 0) {
      return std::unexpected(mirror_error_from_git(git, rc));
    }
    const std::uint32_t mode = start_mode(git, start_tree, git_path);
    changes[git_path] = GitBlobEntry{blob, mode};
  }

  auto root = rebuild_tree_level(git, repository, start_tree, changes, true);
  if (!root) return std::unexpected(std::move(root.error()));
  git_tree* tree = nullptr;
  if (const int rc = git.tree_lookup(&tree, repository, &**root); rc != 0) {
    return std::unexpected(mirror_error_from_git(git, rc));
  }
  return MirrorTree{core::GitTree(tree), std::move(omitted)};
}

std::vector<codec::Oid> unmirrored_signed_versions(
    const Workspace& workspace, const std::function<bool(const codec::Oid&)>& mirrored) {
  const core::Engine& engine = workspace.engine;
  std::vector<codec::Oid> out;
  for (const codec::Oid& id : graph_ids_topo(workspace)) {
    if (mirrored(id)) continue;
    // A version with an author key but no signature is left out; one without an author key is
    // taken even though it is unsigned.
    if (!engine.graph_author_key(id) || engine.graph_signature(id)) out.push_back(id);
  }
  return out;
}

bool touches_tickets(const Workspace& workspace, const codec::Oid& version) {
  const core::Engine& engine = workspace.engine;
  const codec::ChangeNode* node = engine.graph_node(version);
  if (node == nullptr) return false;
  const TicketEntries own = ticket_entries_of(node->manifest.entries());
  const std::vector<codec::Oid> parents = node->parents;
  // Without a parent to compare with, holding a ticket at all counts as touching them.
  if (parents.empty()) return !own.empty();
  // A difference from one parent is enough. For a merge whose parents hold tickets A and B and
  // which keeps A, the answer is true because of the second parent.
  for (const codec::Oid& parent : parents) {
    const codec::ChangeNode* above = engine.graph_node(parent);
    // A parent missing from the graph cannot be compared, so the answer is true, whereas an
    // unknown `version` gives false above.
    if (above == nullptr) return true;
    if (ticket_entries_of(above->manifest.entries()) != own) return true;
  }
  return false;
}

// The phrases appear word for word in the notes on reaped reviews, so rewording one changes those
// notes. They are string literals, so the returned view stays valid.
std::string_view classify_reaped_change(const Workspace& workspace, const core::MirrorMarks& marks,
                                        std::string_view change_key) {
  const std::vector<codec::Oid> ids = graph_ids_topo(workspace);
  const std::vector<codec::Oid> named = versions_named(workspace.engine, ids, change_key);
  if (named.empty()) return "abandoned or superseded";
  // One marked version is enough: a change with three versions of which only the second has a mark
  // is still projected.
  for (const codec::Oid& version : named) {
    if (marks.by_version.contains(version)) return "projected";
  }
  return "signed, no land has carried it";
}

}  // namespace varn::work
