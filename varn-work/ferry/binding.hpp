#pragma once
// The binding pass of a ferry run and the mirror's references: the `GitMirror` record every later
// step shares, git `main`, the exported `refs/varn/heads/*`, the commits git `main` holds that the
// marks do not know, and the saves of the mirror's files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-core/git_mirror/state.hpp"

namespace varn::work {

struct Workspace;

// What the binding pass found: held for a whole run, closing the repository when dropped.
struct GitMirror {
  std::filesystem::path dir;
  core::MirrorState state;
  core::GitRepository repo;
  codec::KeyValues config;
  codec::KeyValues identities;
  core::MirrorMarks marks;
  bool state_existed = false;
};

inline constexpr std::string_view kNoMirrorBound =
    "no mirror bound — run `varn ferry --git-dir <path>` once to bind one";

// A relative `gitdir` joined onto the working tree's root; an absolute one as it is.
std::string resolve_gitdir(const Workspace& workspace, std::string_view gitdir);

// Finds or creates the mirror directory and the repository it is bound to, pins
// `core.autocrlf=false`, records this identity for git and loads (or rebuilds) the marks and the
// state. `config` changes stay in memory until `save_mirror_state`.
std::expected<GitMirror, std::string> bind_mirror(const Workspace& workspace,
                                                  const std::optional<std::string>& git_dir,
                                                  bool dock_given, std::vector<std::string>& notes);

// The repository a bound mirror names, opened without creating or changing anything; the state,
// identities and marks are left empty. No binding fails with `refusal`.
std::expected<GitMirror, std::string> open_bound_mirror(const Workspace& workspace,
                                                        std::string_view refusal);

// The marks a mirror without `marks` gets back from its commits: a "Varn-Change-Id" naming a
// version the graph holds, else one version with the same mapped parents and message.
std::expected<core::MirrorMarks, std::string> rebuild_marks_from_trailers(
    const Workspace& workspace, git_repository* repository);

// Records that a commit carrying a "Varn-Change-Id" trailer is the version's projection. A
// version already mirrored by another commit moves to this one only when both commits hold the
// same tree: anyone who can push to the mirror can write such a trailer, and every later
// projection starts from the tree of the commit its parent maps to, so a tree nobody projected
// must never become that start. Otherwise nothing is marked and the answer is false: the caller
// takes the commit in as git content.
bool mark_trailer_commit(git_repository* repository, core::MirrorMarks& marks,
                         std::string_view commit, const codec::Oid& version);

// The commit `refs/heads/main` names, when it names one directly.
std::optional<std::string> mirror_main(const GitMirror& mirror);

// Whether `main` is the commit or descends from it; every failure answers false.
bool mirror_main_contains(const GitMirror& mirror, std::string_view commit);

struct MainUpdate {
  enum class Kind : std::uint8_t { kMoved, kMainCheckedOut, kNotDescendant };
  Kind kind = Kind::kMoved;
  // The commit `main` names, for kNotDescendant.
  std::string current;
};
// Moves git `main` to the commit unless git has it checked out or the commit does not descend
// from it.
std::expected<MainUpdate, std::string> update_mirror_main(const GitMirror& mirror,
                                                          std::string_view commit);

// One `refs/varn/heads/<64 hex>` per marked head; every other such reference is removed.
std::expected<void, std::string> export_head_refs(const GitMirror& mirror,
                                                  std::span<const codec::Oid> heads);

// The commits from the tip that neither the marks nor `further` reach, oldest first.
std::expected<std::vector<std::string>, std::string> commits_to_ingest(
    const GitMirror& mirror, std::string_view tip, const std::optional<std::string>& further);

// Points `refs/heads/review/<branch>` at the commit, replacing what it named; a failure is
// "update {ref}: {why}".
std::expected<void, std::string> set_review_branch(const GitMirror& mirror, std::string_view branch,
                                                   std::string_view commit);
// Deletes `refs/heads/review/<branch>` when it exists; a branch already gone is no failure.
void delete_review_branch(const GitMirror& mirror, std::string_view branch);

// The commit `refs/heads/review/<branch>` names directly; nothing when it is missing, symbolic or
// unreadable.
std::optional<std::string> review_branch_commit(const GitMirror& mirror, std::string_view branch);

enum class ReviewBranchDrop : std::uint8_t {
  kDeleted,  // it named the commit and is gone now
  kAbsent,   // there was no such branch
  kLeft,     // it names something else (a stranger's commit, another session's round) and stays
};
// Deletes `refs/heads/review/<branch>` only while it still names `commit`. The deletion itself
// compares too, so a branch moved between the look and the delete is left as well.
ReviewBranchDrop delete_review_branch_naming(const GitMirror& mirror, std::string_view branch,
                                             std::string_view commit);

// Fetches one refspec from the repository at `source` into the mirror; the refspec names the
// destination, so nothing else moves.
std::expected<void, std::string> fetch_into_mirror(const GitMirror& mirror,
                                                   const std::filesystem::path& source,
                                                   std::string_view refspec);

std::expected<void, std::string> save_marks(const GitMirror& mirror);
// Records the current `main` and the heads, then writes `marks`, `state` and `config`.
std::expected<void, std::string> save_mirror_state(GitMirror& mirror,
                                                   std::span<const codec::Oid> heads);

}  // namespace varn::work
