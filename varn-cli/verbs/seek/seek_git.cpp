/*
 * Answers listings, text searches and single-path reads straight from a git repository's objects.
 * Both kinds of request first turn the revision text into a commit and its tree. A listing or
 * search then walks the tree, filters the paths, fetches the blobs it will read, searches them,
 * and sorts before it bounds the rows; a read looks up one path and copies its bytes out. With a
 * cache position, fetching has to come before any blob is opened. Raw libgit2 pointers go into
 * owning handles right after the call that made them succeeds.
 */
#include "varn-cli/verbs/seek/seek_git.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "varn-cli/verbs/seek/seek_local.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/ere/ere.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Path and id are copied because the tree entry libgit2 hands to the callback is borrowed from the
// walk.
struct GitWalkedEntry {
  std::string path;
  git_oid id;
};

// State for the walk callback: a plain function pointer can't capture, so the library table
// travels in the payload beside the rows it collects.
struct GitWalk {
  const core::GitLibrary* git = nullptr;
  std::vector<GitWalkedEntry> entries;
};

// Blobs whose names read as text become rows; trees are walked into, and submodule commits and
// names that are not UTF-8 give nothing.
int seek_git_walk_entry(const char* root, const git_tree_entry* entry, void* payload) {
  auto& walk = *static_cast<GitWalk*>(payload);
  const core::GitLibrary& git = *walk.git;
  // Returning 0 for a tree matters: in a pre-order walk a positive value would skip its subtree
  // and a negative one would stop the walk. A symlink is stored as a blob, so it passes here.
  if (git.tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  const std::string_view name = git.tree_entry_name(entry);
  if (!codec::is_valid_utf8(name)) return 0;
  // `root` is empty at the top and ends in a slash below it: "src/" and "a.c" give "src/a.c".
  walk.entries.push_back({std::string(root) + std::string(name), *git.tree_entry_id(entry)});
  return 0;
}

CliError seek_git_error(const core::GitLibrary& git, int code) {
  return cli_error(fmt::format("git: {}", cage_control_chars(core::git_error_text(git, code))));
}

std::expected<const core::GitLibrary*, CliError> seek_git_library() {
  auto library = core::git_library();
  if (!library) {
    return std::unexpected(cli_error(fmt::format("git: {}", cage_control_chars(library.error()))));
  }
  return *library;
}

// Only a successful lookup reaches the owning handle; the caller's commit is borrowed for the
// call.
std::expected<core::GitTree, CliError> seek_git_tree(const core::GitLibrary& git,
                                                     const GitCommitAt& commit) {
  git_tree* tree = nullptr;
  // A peeled commit object is the commit itself.
  if (const int rc =
          git.commit_tree(&tree, reinterpret_cast<const git_commit*>(commit.commit.get()));
      rc != 0) {
    return std::unexpected(seek_git_error(git, rc));
  }
  return core::GitTree(tree);
}

// A fetch into the cache position may echo the URL in git's words.
CliError seek_git_fetch_refusal(CliError error, const GitCachePosition& cache) {
  error.message = seek_masked_text(std::move(error.message), cache.url);
  return error;
}

// Owns the commit and its tree so that a caller can keep both for as long as it reads from them;
// the library pointer is borrowed.
struct GitCommitTree {
  const core::GitLibrary* git = nullptr;
  GitCommitAt commit;
  core::GitTree tree;
};

// The commit the question reads and its tree.
std::expected<GitCommitTree, CliError> seek_git_commit_tree(git_repository* repository,
                                                            const std::optional<std::string>& at);

}  // namespace

// Works in two steps, parse then peel, with a refusal for each. An annotated tag parses to a tag
// object and peels to its commit; `HEAD:src` parses to a tree, which can't be peeled to a commit,
// so it gets the second message.
std::expected<GitCommitAt, CliError> resolve_git_revision(git_repository* repository,
                                                          const std::optional<std::string>& at) {
  auto library = seek_git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const core::GitLibrary& git = **library;
  // In a repository with no commits yet HEAD resolves to nothing, so even an absent `at` can end
  // in bad_revision.
  const std::string text = at.value_or("HEAD");
  git_object* named = nullptr;
  if (const int rc = git.revparse_single(&named, repository, text.c_str()); rc != 0) {
    return std::unexpected(cli_error(
        fmt::format("{} names no revision in this git repository ({}) — on a git target `--at` is "
                    "a git revision (HEAD, HEAD~<n>, a branch, a tag, a commit id prefix), not a "
                    "varn revset",
                    cage_echo(text), cage_control_chars(core::git_error_text(git, rc))),
        "bad_revision"));
  }
  const core::GitObject object(named);
  git_object* peeled = nullptr;
  if (const int rc = git.object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return std::unexpected(cli_error(fmt::format("{} does not name a commit ({})", cage_echo(text),
                                                 cage_control_chars(core::git_error_text(git, rc))),
                                     "bad_revision"));
  }
  // The id is read from the peeled object, so a tag reports its commit's id and not its own.
  GitCommitAt commit{core::GitObject(peeled), {}};
  commit.id = core::git_oid_text(git, *git.object_id(commit.commit.get()));
  return commit;
}

std::expected<SeekAnswer, CliError> seek_git(const Spawner& spawner, git_repository* repository,
                                             const SeekTargetName& target,
                                             const SeekQuestion& question,
                                             const std::optional<std::string>& at,
                                             const Pathspec& pathspec, const RowBound& bound,
                                             const GitCachePosition* cache) {
  auto read = seek_git_commit_tree(repository, at);
  if (!read) return std::unexpected(std::move(read.error()));
  const core::GitLibrary& git = *read->git;
  const GitCommitAt* commit = &read->commit;

  GitWalk walk{&git, {}};
  if (const int rc = git.tree_walk(read->tree.get(), GIT_TREEWALK_PRE, seek_git_walk_entry, &walk);
      rc != 0) {
    return std::unexpected(seek_git_error(git, rc));
  }
  // These pointers stay valid because walk.entries no longer grows once the walk has returned.
  std::vector<const GitWalkedEntry*> kept;
  for (const GitWalkedEntry& entry : walk.entries) {
    if (pathspec.empty() || pathspec_matches(pathspec, std::string_view(entry.path))) {
      kept.push_back(&entry);
    }
  }
  if (auto refused = pathspec_unmatched_refusal(pathspec, kept.size())) {
    return std::unexpected(cli_error(std::move(*refused)));
  }

  // A listing needs only names and ids from the tree, so it neither fetches nor opens a blob.
  const bool listing = question.kind == SeekQuestion::Kind::kList;
  // Every blob the search reads comes in before any is read: batches, never one per file.
  if (!listing && cache != nullptr) {
    std::vector<git_oid> wanted;
    wanted.reserve(kept.size());
    for (const GitWalkedEntry* entry : kept) wanted.push_back(entry->id);
    auto fetched = fetch_git_blobs(spawner, cache->directory, repository, wanted);
    if (!fetched)
      return std::unexpected(seek_git_fetch_refusal(std::move(fetched.error()), *cache));
  }

  SeekAnswer answer;
  answer.freshness = cache != nullptr ? cache->freshness : Freshness::no_cache();
  answer.kind = target.kind;
  answer.spelling = target.spelling;
  answer.resolved = target.resolved;
  answer.at.push_back(commit->id);
  answer.shape = listing ? HitShape::kLines : question.text.shape;
  // One budget is passed by reference to each search, so it spans the whole question and doesn't
  // restart per file.
  EreBudget budget;
  for (const GitWalkedEntry* entry : kept) {
    std::vector<SeekHit> hits;
    if (!listing) {
      git_blob* found = nullptr;
      if (const int rc = git.blob_lookup(&found, repository, &entry->id); rc != 0) {
        return std::unexpected(seek_git_error(git, rc));
      }
      // The handle owns the bytes viewed below, so that view ends with this iteration.
      const core::GitBlob blob(found);
      const auto size = static_cast<std::size_t>(git.blob_rawsize(blob.get()));
      const auto* bytes = static_cast<const std::uint8_t*>(git.blob_rawcontent(blob.get()));
      auto searched = search_body(
          question, size == 0 ? codec::ByteView{} : codec::ByteView{bytes, size}, budget);
      if (!searched) return std::unexpected(std::move(searched.error()));
      // An empty optional means no hit and drops the file; a listing skips this block and keeps
      // its row with no hits.
      if (!*searched) continue;
      hits = std::move(**searched);
    }
    answer.rows.push_back(SeekRow{commit->id, entry->path, "-", std::move(hits)});
  }
  // A tree walk lists a directory where its name sorts as "name/", not by component.
  sort_seek_rows(answer.rows);
  // Bounding follows sorting so that first, last and limit refer to path order. It counts files,
  // not hits: a limit of 10 on 25 rows keeps 10 and reports truncation, while 10 rows stay whole
  // and report none.
  answer.truncated = apply_row_bound(answer.rows, bound);
  return answer;
}

std::expected<codec::Bytes, CliError> seek_git_read(const Spawner& spawner,
                                                    git_repository* repository,
                                                    const std::optional<std::string>& at,
                                                    std::string_view path,
                                                    const GitCachePosition* cache) {
  auto read = seek_git_commit_tree(repository, at);
  if (!read) return std::unexpected(std::move(read.error()));
  const core::GitLibrary& git = *read->git;
  const std::string short_id = read->commit.id.substr(0, 8);

  // Git separates path components with '/', so `src\a.c` is looked up as `src/a.c`; a backslash is
  // never taken as part of a name.
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  git_tree_entry* found = nullptr;
  if (git.tree_entry_bypath(&found, read->tree.get(), slashed.c_str()) != 0) {
    return std::unexpected(cli_error(fmt::format(
        "{} is not in the tree at {} — that commit never recorded it. Nothing was printed: empty "
        "output here would read as an empty file rather than an absent one.",
        cage_echo(slashed), short_id)));
  }
  // Unlike an entry seen during a walk, one found by path belongs to the caller and must be freed.
  const core::GitTreeEntry entry(found);
  const auto not_a_file = [&] {
    return cli_error(
        fmt::format("{} at {} is not a file — a tree or a submodule has no bytes to print",
                    cage_echo(slashed), short_id));
  };
  // A submodule's commit lives in another repository: asking the remote for it could only fail
  // with git's words, so it is refused as what it is before anything is fetched.
  if (git.tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::unexpected(not_a_file());
  if (cache != nullptr) {
    // The local copy backs the one-element span, so it has to outlive the fetch call.
    const git_oid id = *git.tree_entry_id(entry.get());
    auto fetched = fetch_git_blobs(spawner, cache->directory, repository, std::span(&id, 1));
    if (!fetched)
      return std::unexpected(seek_git_fetch_refusal(std::move(fetched.error()), *cache));
  }
  git_object* loaded = nullptr;
  if (const int rc = git.tree_entry_to_object(&loaded, repository, entry.get()); rc != 0) {
    return std::unexpected(seek_git_error(git, rc));
  }
  const core::GitObject object(loaded);
  // The earlier check went by the mode recorded in the tree; this one goes by the object actually
  // loaded, and the cast below is valid only for a blob.
  if (git.object_type(object.get()) != GIT_OBJECT_BLOB) return std::unexpected(not_a_file());
  const auto* blob = reinterpret_cast<const git_blob*>(object.get());
  const auto size = static_cast<std::size_t>(git.blob_rawsize(blob));
  const auto* bytes = static_cast<const std::uint8_t*>(git.blob_rawcontent(blob));
  // Copied out because the bytes belong to `object`, which is released on return. An empty blob
  // gives an empty result, not an error.
  return codec::Bytes(bytes, bytes + size);
}

namespace {

// Library, commit, tree: each step needs the one before, and the first failure is returned
// unchanged, so a bad revision keeps its own error code.
std::expected<GitCommitTree, CliError> seek_git_commit_tree(git_repository* repository,
                                                            const std::optional<std::string>& at) {
  auto library = seek_git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  auto commit = resolve_git_revision(repository, at);
  if (!commit) return std::unexpected(std::move(commit.error()));
  auto tree = seek_git_tree(**library, *commit);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return GitCommitTree{*library, std::move(*commit), std::move(*tree)};
}

}  // namespace

}  // namespace varn::cli
