/*
 * Binds a workspace's store to a git repository that mirrors it, and does the reference and
 * history work on that repository. bind_mirror is the full entry: it checks the mirror files,
 * opens or creates the repository, records the identity, and loads or rebuilds the marks that pair
 * commits with versions. open_bound_mirror fills in only the directory, the config and the
 * repository. The later functions take the resulting GitMirror; commits_to_ingest and
 * export_head_refs read its marks, so they need one from bind_mirror. What a run changes in marks,
 * state and config stays in memory until save_marks or save_mirror_state is called.
 */
#include "varn-work/ferry/binding.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/git_mirror/trailers.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/ferry/mirror_commit.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// The full name is needed: libgit2 looks references up by it, and update_mirror_main compares it
// with the name HEAD resolves to.
constexpr const char* kMainRef = "refs/heads/main";
constexpr const char* kRefLogMessage = "varn ferry";

// The loaded key pair wins over the separately held public key. With neither, bind_mirror skips
// the whole identity and allowed-signers step.
std::optional<codec::PublicKey> identity_public_key(const Workspace& workspace) {
  if (workspace.keypair) return workspace.keypair->public_key;
  return workspace.own_public_key;
}

// Why a mirror file that exists cannot be read, or nothing: a missing file is the empty one.
std::optional<std::string> unreadable_mirror_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // status follows links, so a link whose target is gone looks just like a missing file here; the
  // check inside tells them apart, because only the truly missing one may count as empty.
  if (ec || !std::filesystem::exists(status)) {
    std::error_code link_ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_ec))) {
      return fmt::format("read {}: a link to nothing", path.string());
    }
    return std::nullopt;
  }
  // Turns away directories, pipes and devices before the open below is tried on them.
  if (!std::filesystem::is_regular_file(status)) {
    return fmt::format("read {}: not a regular file", path.string());
  }
  // Opening is the real test of access, beyond what the file's type shows. O_NONBLOCK keeps the
  // call from waiting for a writer should the path have become a pipe since the status call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fmt::format("read {}: {}", path.string(), std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

// A commit without a message reads as an empty one, and bytes that are not UTF-8 are converted, so
// callers can compare the result with a version's description.
std::string commit_message_text(const core::GitLibrary& git, const git_commit* commit) {
  const char* message = git.commit_message(commit);
  return message == nullptr ? std::string() : codec::utf8_lossy(message);
}

std::vector<std::string> commit_parent_texts(const core::GitLibrary& git,
                                             const git_commit* commit) {
  std::vector<std::string> parents;
  const unsigned count = git.commit_parentcount(commit);
  for (unsigned i = 0; i < count; ++i) {
    if (const git_oid* id = git.commit_parent_id(commit, i)) {
      parents.push_back(core::git_oid_text(git, *id));
    }
  }
  return parents;
}

// The round of the rebuild that matches commits without a usable "Varn-Change-Id": the one
// version with the same mapped parents and the same message outside the trailer block.
void mark_by_parents_and_message(const Workspace& workspace, git_repository* repository,
                                 const std::vector<std::string>& kept, core::MirrorMarks& marks) {
  const core::GitLibrary& git = core::git_library_or_exit();
  // Fetched once, outside the loop, since each kept commit is compared against the whole list.
  const std::vector<codec::Oid> versions = graph_ids_topo(workspace);
  // The order of kept matters: it holds parents before children within a walk, and each mark made
  // here is visible to the next round. If B's parent A is matched first, B's parents can then be
  // mapped and B matched in turn.
  for (const std::string& text : kept) {
    auto id = git_oid_from_text(git, text);
    if (!id) continue;
    auto commit = lookup_git_commit(git, repository, *id);
    if (!commit) continue;
    const std::vector<std::string> parent_ids = commit_parent_texts(git, commit->get());
    const ParentVersions parents = parent_versions_of_commit(parent_ids, marks);
    // A parent without a version leaves nothing to compare with, so the commit stays unmarked.
    if (parents.missing) continue;
    const std::string message = core::strip_trailers(commit_message_text(git, commit->get()));
    std::optional<codec::Oid> found;
    bool several = false;
    for (const codec::Oid& version : versions) {
      if (workspace.engine.graph_parents(version) != parents.versions) continue;
      // Trailers are stripped from both sides, as one may carry lines the other lacks. A version
      // without a description counts as having an empty one.
      const std::string description =
          core::strip_trailers(workspace.engine.graph_description(version).value_or(""));
      if (description != message) continue;
      // A second match makes the choice ambiguous, and the commit is then left unmarked rather
      // than given to the first version found.
      if (found) {
        several = true;
        break;
      }
      found = version;
    }
    if (!found || several) continue;
    // The first commit (landed main's are met first) keeps the version: a look-alike pushed
    // elsewhere must not become the tree later projections start from.
    if (marks.by_version.contains(*found)) {
      // Only the way from commit to version is added; the way back keeps naming the earlier
      // commit. With look-alikes A and then B, both lead to the version, while the version still
      // leads to A.
      marks.by_sha.insert_or_assign(text, std::pair{*found, core::MarkOrigin::kGit});
    } else {
      core::insert_mark(marks, text, *found, core::MarkOrigin::kGit);
    }
  }
}

}  // namespace

// Returns the path in normal form: with the store at /src/tree/.varn, "../m.git" becomes
// /src/m.git. The work is on the text alone, so links are not followed and the path need not
// exist. bind_mirror compares two such results to detect a new binding, so both must come from
// here.
std::string resolve_gitdir(const Workspace& workspace, std::string_view gitdir) {
  const std::filesystem::path given{std::string(gitdir)};
  if (given.is_absolute()) return codec::utf8_lossy(given.lexically_normal().string());
  // The binding is the store's, shared by every lane: a relative path means the same repository
  // from whichever tree the run starts, the primary's root being where it was first given.
  const std::filesystem::path primary_root = workspace.store_dir.parent_path();
  return codec::utf8_lossy((primary_root / given).lexically_normal().string());
}

namespace {

// Returns a copy of the tree id, because libgit2's pointer belongs to the commit object, which is
// released on return. An id that does not parse and a commit that is not found both give nothing.
std::optional<git_oid> commit_tree_of(const core::GitLibrary& git, git_repository* repository,
                                      std::string_view commit) {
  auto id = git_oid_from_text(git, commit);
  if (!id) return std::nullopt;
  auto found = lookup_git_commit(git, repository, *id);
  if (!found) return std::nullopt;
  const git_oid* tree = git.commit_tree_id(found->get());
  if (tree == nullptr) return std::nullopt;
  return *tree;
}

}  // namespace

// Decides whether a commit whose trailer names a version may be marked with it. It may when the
// version has no commit yet, already has this one, or has one with the same tree. On false nothing
// is changed, and rebuild_walk keeps the commit for the round that compares parents and messages.
bool mark_trailer_commit(git_repository* repository, core::MirrorMarks& marks,
                         std::string_view commit, const codec::Oid& version) {
  const auto held = core::mirror_commit_field(marks, version);
  if (!held || *held == commit) {
    core::insert_mark(marks, commit, version, core::MarkOrigin::kVarn);
    return true;
  }
  const core::GitLibrary& git = core::git_library_or_exit();
  const auto old_tree = commit_tree_of(git, repository, *held);
  const auto new_tree = commit_tree_of(git, repository, commit);
  // Equal tree ids mean equal files, so commits that differ only in message, author or parents
  // both stand for the version. If either tree cannot be read, the trailer is not accepted.
  if (old_tree && new_tree && git.oid_equal(&*old_tree, &*new_tree) != 0) {
    core::insert_mark(marks, commit, version, core::MarkOrigin::kVarn);
    return true;
  }
  return false;
}

namespace {

// One walk of the commits the glob's references reach, parents first; a commit already marked
// or already kept is passed over.
std::expected<void, std::string> rebuild_walk(const Workspace& workspace,
                                              git_repository* repository, const char* glob,
                                              core::MirrorMarks& marks,
                                              std::vector<std::string>& kept) {
  const core::GitLibrary& git = core::git_library_or_exit();
  git_revwalk* opened = nullptr;
  // A walk that cannot be created makes this an empty round and not an error; the glob below is
  // treated the same way.
  if (git.revwalk_new(&opened, repository) != 0) return {};
  const core::GitRevwalk walk(opened);
  // Parents must come out before children, because mark_by_parents_and_message goes through kept
  // in this order and needs a parent's mark before it reaches the child.
  if (const int rc = git.revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE);
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  if (git.revwalk_push_glob(walk.get(), glob) != 0) return {};
  git_oid id;
  for (;;) {
    const int rc = git.revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    const std::string text = core::git_oid_text(git, id);
    if (core::has_mark(marks, text) || std::ranges::find(kept, text) != kept.end()) continue;
    auto commit = lookup_git_commit(git, repository, id);
    if (!commit) continue;
    const std::string message = commit_message_text(git, commit->get());
    // Provisional commits are neither marked nor kept, so the later round cannot match them by
    // message either.
    if (core::trailer_value(message, core::kTrailerProvisional)) continue;
    // The trailer counts only if its value parses as a version and the graph has a manifest for
    // it. A commit that fails either test, or that mark_trailer_commit turns down, goes on to
    // kept.
    if (const auto value = core::trailer_value(message, core::kTrailerChangeId)) {
      if (const auto version = core::parse_version_hex(*value);
          version && workspace.engine.graph_manifest(*version)) {
        if (mark_trailer_commit(repository, marks, text, *version)) continue;
      }
    }
    kept.push_back(text);
  }
  return {};
}

}  // namespace

// Works in two stages. Both walks first settle what trailers can prove and share one kept list;
// only then are the leftovers matched by parents and message, since that needs the marks the
// trailers gave. The result is returned without being saved.
std::expected<core::MirrorMarks, std::string> rebuild_marks_from_trailers(
    const Workspace& workspace, git_repository* repository) {
  core::MirrorMarks marks;
  std::vector<std::string> kept;
  // `main` first: where two commits name one version, the one landed main carries is the
  // projection the rest of the mirror was built on.
  for (const char* glob : {"refs/heads/main", "refs/*"}) {
    if (auto walked = rebuild_walk(workspace, repository, glob, marks, kept); !walked) {
      return std::unexpected(walked.error());
    }
  }
  mark_by_parents_and_message(workspace, repository, kept, marks);
  return marks;
}

// Opens a mirror that is already bound and creates nothing: without a gitdir entry the caller's
// refusal text comes back, and a repository that does not open is an error. Marks, state and
// identities stay at their defaults, so the result must not go to save_marks or save_mirror_state,
// which would write those defaults.
std::expected<GitMirror, std::string> open_bound_mirror(const Workspace& workspace,
                                                        std::string_view refusal) {
  GitMirror mirror;
  mirror.dir = mirror_dir(workspace);
  mirror.config = core::read_mirror_key_values(mirror.dir / "config");
  const auto gitdir = mirror.config.find("gitdir");
  if (gitdir == mirror.config.end()) return std::unexpected(std::string(refusal));
  auto library = mirror_git_library();
  if (!library) return std::unexpected(library.error().message);
  const core::GitLibrary& git = **library;
  const std::string path = resolve_gitdir(workspace, gitdir->second);
  git_repository* opened = nullptr;
  if (const int rc = git.repository_open(&opened, path.c_str()); rc != 0) {
    return std::unexpected(fmt::format("open git mirror {}: {}", path, mirror_git_text(git, rc)));
  }
  mirror.repo = core::GitRepository(opened);
  return mirror;
}

// The order of steps matters: the mirror files are checked before one is read or written, the
// former binding is noted before the arguments replace it, and the repository is open before the
// committer is read from it or marks are rebuilt. git_dir and dock_given change only the config in
// memory, and notes collects lines for the user.
std::expected<GitMirror, std::string> bind_mirror(const Workspace& workspace,
                                                  const std::optional<std::string>& git_dir,
                                                  bool dock_given,
                                                  std::vector<std::string>& notes) {
  GitMirror mirror;
  mirror.dir = mirror_dir(workspace);
  std::error_code ec;
  // An existing directory is no error, so this serves the first run and later ones alike.
  std::filesystem::create_directories(mirror.dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", mirror.dir.string(), ec.message()));

  // A file read as empty because it could not be read would unbind the mirror, or be written
  // back without the entries it held.
  for (const char* name : {"config", "identity", "marks", "state"}) {
    if (auto refused = unreadable_mirror_file(mirror.dir / name)) {
      return std::unexpected(std::move(*refused));
    }
  }
  mirror.config = core::read_mirror_key_values(mirror.dir / "config");
  std::optional<std::string> bound_before;
  // Resolved now, because the assignment of git_dir below overwrites the entry.
  if (const auto old = mirror.config.find("gitdir"); old != mirror.config.end()) {
    bound_before = resolve_gitdir(workspace, old->second);
  }
  if (git_dir) mirror.config["gitdir"] = *git_dir;
  if (dock_given) mirror.config["dock"] = "main";
  const auto gitdir = mirror.config.find("gitdir");
  // Reached when neither the stored config nor the arguments name a repository, as on a first run
  // without git_dir.
  if (gitdir == mirror.config.end()) return std::unexpected(std::string(kNoMirrorBound));
  // The marks and the state describe the repository they were written for: bound to another,
  // they are rebuilt from it rather than naming commits it does not hold.
  const bool rebound = bound_before && *bound_before != resolve_gitdir(workspace, gitdir->second);

  auto library = mirror_git_library();
  if (!library) return std::unexpected(library.error().message);
  const core::GitLibrary& git = **library;
  const std::string path = resolve_gitdir(workspace, gitdir->second);
  git_repository* opened = nullptr;
  bool created = false;
  if (const int rc = git.repository_open(&opened, path.c_str()); rc != 0) {
    std::error_code exists_ec;
    (void)std::filesystem::symlink_status(path, exists_ec);
    // No error means something stands at the path, even a link to nothing, so the failed open is
    // reported. Only a path that cannot be found goes on to be initialized, which keeps an
    // existing directory from being turned into a repository.
    if (!exists_ec) {
      return std::unexpected(fmt::format("open git mirror {}: {}", path, mirror_git_text(git, rc)));
    }
    notes.push_back(fmt::format("initialized bare mirror at {}", codec::cage_control_chars(path)));
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // MKPATH also creates missing parent directories, so the mirror may be bound to a path of
    // which nothing exists yet.
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR |
                    GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    opened = nullptr;
    if (const int init = git.repository_init_ext(&opened, path.c_str(), &options); init != 0) {
      return std::unexpected(fmt::format("init mirror: {}", mirror_git_text(git, init)));
    }
    created = true;
  }
  mirror.repo = core::GitRepository(opened);

  {
    // The config object is needed only for this setting, so the block releases it before the rest
    // of the binding goes on.
    git_config* config_opened = nullptr;
    if (const int rc = git.repository_config(&config_opened, mirror.repo.get()); rc != 0) {
      return std::unexpected(fmt::format("open mirror config: {}", mirror_git_text(git, rc)));
    }
    const core::GitConfig config(config_opened);
    // Starts as true and is trusted only if the read succeeds: a missing or unreadable value is
    // handled like true, and false is then written. Once the repository says false, later runs
    // write nothing.
    int autocrlf = 1;
    // The value read may come from the user's own git config. Writing false into the repository's
    // config overrides that for this mirror alone.
    if (git.config_get_bool(&autocrlf, config.get(), "core.autocrlf") != 0 || autocrlf != 0) {
      if (const int rc = git.config_set_bool(config.get(), "core.autocrlf", 0); rc != 0) {
        return std::unexpected(
            fmt::format("set mirror core.autocrlf=false: {}", mirror_git_text(git, rc)));
      }
      // A repository created just now always lacks the setting's history, so only a change to one
      // that already existed is reported.
      if (!created)
        notes.emplace_back("pinned mirror core.autocrlf=false (byte-faithful, ADR 0028; #934)");
    }
  }

  mirror.identities = core::read_mirror_key_values(mirror.dir / "identity");
  if (const auto key = identity_public_key(workspace)) {
    const std::string key_hex = codec::hex_encode(*key);
    const GitIdentity committer = mirror_committer(workspace, mirror.repo.get());
    // The e-mail opens the allowed-signers line git trusts signatures by, and the identity is
    // recorded once and never changed: a line break or blank there would plant another key in
    // that file, and a name git refuses would stop every later run until hand-edited.
    if (git_text_holds_control(committer.name) || git_text_holds_control(committer.email) ||
        committer.email.find(' ') != std::string::npos) {
      return std::unexpected(fmt::format(
          "git identity {} <{}> holds a control character or an e-mail with a blank — set git's "
          "user.name and user.email to plain text and re-run; nothing was recorded",
          codec::cage_control_chars(committer.name), codec::cage_control_chars(committer.email)));
    }
    // Recorded under the public key's hex the first time that key is seen. Later changes to git's
    // user.name or user.email leave the entry as it is, so one key keeps one name in the mirror.
    if (!mirror.identities.contains(key_hex)) {
      mirror.identities[key_hex] = fmt::format("{} <{}>", committer.name, committer.email);
      if (auto written = core::write_mirror_key_values(mirror.dir / "identity", mirror.identities);
          !written) {
        return std::unexpected(written.error());
      }
    }
    // The entry may have been edited by hand since it was written, so it is checked again on each
    // run that has a key. The step above made sure it exists, so the index operator adds nothing
    // here.
    if (const std::string& recorded = mirror.identities[key_hex];
        git_text_holds_control(recorded)) {
      return std::unexpected(fmt::format(
          "git identity {} recorded in {} holds a control character — edit that line to plain "
          "text and re-run",
          codec::cage_control_chars(recorded), (mirror.dir / "identity").string()));
    }
    if (const auto line = allowed_signer_line(workspace.keypair.get(), workspace.identity_name)) {
      // An allowed-signers line is the e-mail, the options, then the key. The namespaces option
      // limits the key to signatures made for git, and the file is written anew whenever a signer
      // line is available.
      const std::string text = fmt::format("{} namespaces=\"git\" {}\n", committer.email, *line);
      if (auto written = core::write_mirror_file(mirror.dir / "allowed-signers", text); !written) {
        return std::unexpected(fmt::format("write allowed-signers: {}", written.error()));
      }
    }
  }

  std::error_code marks_ec;
  // An existing file that does not parse is an error and does not lead to a rebuild, which could
  // pair commits and versions differently. Only a missing file or a new binding does.
  if (!rebound && std::filesystem::exists(mirror.dir / "marks", marks_ec)) {
    auto marks = core::parse_mirror_marks(core::read_text_or_empty(mirror.dir / "marks"));
    if (!marks) return std::unexpected(marks.error());
    mirror.marks = std::move(*marks);
  } else {
    auto marks = rebuild_marks_from_trailers(workspace, mirror.repo.get());
    if (!marks) return std::unexpected(marks.error());
    mirror.marks = std::move(*marks);
    // A new, empty repository yields no marks, and then no note is given.
    if (!mirror.marks.by_sha.empty()) {
      notes.push_back(
          fmt::format("rebuilt {} mark(s) from commit trailers", mirror.marks.by_sha.size()));
    }
  }

  // The old state describes the former repository, so it is neither read nor reported as existing;
  // the mirror goes back with a default state.
  if (rebound) return mirror;
  std::error_code state_ec;
  // Kept separately because a missing file and an empty one both reach the parser as empty text.
  mirror.state_existed = std::filesystem::exists(mirror.dir / "state", state_ec);
  auto state = core::parse_mirror_state(core::read_text_or_empty(mirror.dir / "state"));
  if (!state) return std::unexpected(state.error());
  mirror.state = std::move(*state);
  return mirror;
}

// Gives the commit main names, as hex. Nothing comes back when main does not exist, and also when
// it is a symbolic reference, for which libgit2 has no direct target.
std::optional<std::string> mirror_main(const GitMirror& mirror) {
  const core::GitLibrary& git = core::git_library_or_exit();
  git_reference* opened = nullptr;
  if (git.reference_lookup(&opened, mirror.repo.get(), kMainRef) != 0) return std::nullopt;
  const core::GitReference reference(opened);
  const git_oid* target = git.reference_target(reference.get());
  if (target == nullptr) return std::nullopt;
  return core::git_oid_text(git, *target);
}

// Creates or moves review/<branch> with the force flag set and no check of ancestry, unlike
// update_mirror_main: a review branch may jump to an unrelated commit when its work is rewritten.
// For "lane-1" the reference is refs/heads/review/lane-1.
std::expected<void, std::string> set_review_branch(const GitMirror& mirror, std::string_view branch,
                                                   std::string_view commit) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string name = fmt::format("refs/heads/review/{}", branch);
  auto id = git_oid_from_text(git, commit);
  if (!id) return std::unexpected(id.error());
  git_reference* made = nullptr;
  if (const int rc = git.reference_create(&made, mirror.repo.get(), name.c_str(), &*id, 1,
                                          "varn ferry --with-wip");
      rc != 0) {
    return std::unexpected(fmt::format("update {}: {}", name, mirror_git_text(git, rc)));
  }
  // Held only so that the returned reference is released at the end of the scope.
  const core::GitReference held(made);
  return {};
}

// Drops the branch whatever commit it names, and a branch that is already gone is fine. Where the
// commit matters, delete_review_branch_naming is the one to call.
void delete_review_branch(const GitMirror& mirror, std::string_view branch) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string name = fmt::format("refs/heads/review/{}", branch);
  git_reference* found = nullptr;
  if (git.reference_lookup(&found, mirror.repo.get(), name.c_str()) != 0) return;
  const core::GitReference held(found);
  (void)git.reference_delete(held.get());
}

// Lets a caller learn what the branch names now; a missing branch and a symbolic one both give
// nothing.
std::optional<std::string> review_branch_commit(const GitMirror& mirror, std::string_view branch) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string name = fmt::format("refs/heads/review/{}", branch);
  git_reference* found = nullptr;
  if (git.reference_lookup(&found, mirror.repo.get(), name.c_str()) != 0) return std::nullopt;
  const core::GitReference held(found);
  const git_oid* target = git.reference_target(held.get());
  if (target == nullptr) return std::nullopt;
  return core::git_oid_text(git, *target);
}

// Tries the deletion only while the branch still names the given commit, so a branch that has
// moved on to newer work is kept. The commit must be the full hex text, since a shortened one does
// not compare equal.
ReviewBranchDrop delete_review_branch_naming(const GitMirror& mirror, std::string_view branch,
                                             std::string_view commit) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string name = fmt::format("refs/heads/review/{}", branch);
  git_reference* found = nullptr;
  if (const int rc = git.reference_lookup(&found, mirror.repo.get(), name.c_str()); rc != 0) {
    // Only "not found" counts as absent. Another lookup error says nothing about the branch, so it
    // is reported as left in place.
    return rc == GIT_ENOTFOUND ? ReviewBranchDrop::kAbsent : ReviewBranchDrop::kLeft;
  }
  const core::GitReference held(found);
  const git_oid* target = git.reference_target(held.get());
  if (target == nullptr || core::git_oid_text(git, *target) != commit) {
    return ReviewBranchDrop::kLeft;
  }
  // libgit2 deletes a direct reference only while it still names the target it was read with.
  if (const int rc = git.reference_delete(held.get()); rc == GIT_EMODIFIED) {
    return ReviewBranchDrop::kLeft;
  }
  return ReviewBranchDrop::kDeleted;
}

// Fetches one refspec from another repository on disk. The remote is anonymous, so no remote entry
// is added to the mirror's config, and where the fetched commits land is up to the refspec.
std::expected<void, std::string> fetch_into_mirror(const GitMirror& mirror,
                                                   const std::filesystem::path& source,
                                                   std::string_view refspec) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string url = codec::utf8_lossy(source.native());
  git_remote* made = nullptr;
  if (const int rc = git.remote_create_anonymous(&made, mirror.repo.get(), url.c_str()); rc != 0) {
    return std::unexpected(
        fmt::format("open {} as a fetch source: {}", url, mirror_git_text(git, rc)));
  }
  const core::GitRemote remote(made);
  git_fetch_options options;
  if (const int rc = git.fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION); rc != 0) {
    return std::unexpected(
        fmt::format("fetch {} from {}: {}", refspec, url, mirror_git_text(git, rc)));
  }
  // libgit2's string array takes pointers to mutable, terminated text, which a string_view cannot
  // promise, so a local copy lives until the fetch is done.
  std::string spec(refspec);
  char* specs[] = {spec.data()};
  const git_strarray refspecs{specs, 1};
  if (const int rc = git.remote_fetch(remote.get(), &refspecs, &options, nullptr); rc != 0) {
    return std::unexpected(
        fmt::format("fetch {} from {}: {}", refspec, url, mirror_git_text(git, rc)));
  }
  return {};
}

// Answers whether a commit is main's tip or an ancestor of it. A commit the mirror does not hold,
// text that is no id, and a missing main all answer no.
bool mirror_main_contains(const GitMirror& mirror, std::string_view commit) {
  const core::GitLibrary& git = core::git_library_or_exit();
  auto id = git_oid_from_text(git, commit);
  if (!id || !lookup_git_commit(git, mirror.repo.get(), *id)) return false;
  const auto main = mirror_main(mirror);
  if (!main) return false;
  auto main_id = git_oid_from_text(git, *main);
  if (!main_id) return false;
  // libgit2 does not count a commit as its own descendant, so the tip itself needs this test.
  if (git.oid_equal(&*main_id, &*id) != 0) return true;
  // The call gives 1 for yes, 0 for no and a negative number for an error; comparing with 1 turns
  // an error into no.
  return git.graph_descendant_of(mirror.repo.get(), &*main_id, &*id) == 1;
}

// Moves main forward only. With main at A, a child B of A moves it, while a sibling of A comes
// back as kNotDescendant together with A's text. Both refusals are ordinary results for the caller
// to word; the error side is for ids that do not parse and writes that fail.
std::expected<MainUpdate, std::string> update_mirror_main(const GitMirror& mirror,
                                                          std::string_view commit) {
  const core::GitLibrary& git = core::git_library_or_exit();
  auto id = git_oid_from_text(git, commit);
  if (!id) return std::unexpected(id.error());
  const bool bare = git.repository_is_bare(mirror.repo.get()) != 0;
  if (!bare) {
    git_reference* head = nullptr;
    if (git.repository_head(&head, mirror.repo.get()) == 0) {
      const core::GitReference held(head);
      const char* name = git.reference_name(held.get());
      // Moving the branch a working tree stands on would leave its index and files at the old
      // commit, and git would show the difference as local changes.
      if (name != nullptr && std::strcmp(name, kMainRef) == 0) {
        return MainUpdate{MainUpdate::Kind::kMainCheckedOut, {}};
      }
    }
  }
  if (const auto current = mirror_main(mirror)) {
    // Equality is tested first because a commit is not its own descendant; without it, setting
    // main to where it already is would be refused.
    if (auto current_id = git_oid_from_text(git, *current);
        current_id && git.oid_equal(&*current_id, &*id) == 0 &&
        git.graph_descendant_of(mirror.repo.get(), &*id, &*current_id) == 0) {
      return MainUpdate{MainUpdate::Kind::kNotDescendant, *current};
    }
  }
  git_reference* created = nullptr;
  if (const int rc =
          git.reference_create(&created, mirror.repo.get(), kMainRef, &*id, 1, kRefLogMessage);
      rc != 0) {
    return std::unexpected(fmt::format("update main: {}", mirror_git_text(git, rc)));
  }
  const core::GitReference held(created);
  // Points a bare mirror's HEAD at main, so a clone checks out main whatever branch name the
  // repository was created with. The result is ignored, since main itself has already moved.
  if (bare) (void)git.repository_set_head(mirror.repo.get(), kMainRef);
  return MainUpdate{MainUpdate::Kind::kMoved, {}};
}

std::expected<void, std::string> export_head_refs(const GitMirror& mirror,
                                                  std::span<const codec::Oid> heads) {
  const core::GitLibrary& git = core::git_library_or_exit();
  std::vector<std::string> written;
  for (const codec::Oid& head : heads) {
    const auto commit = core::mirror_commit_field(mirror.marks, head);
    // A head without a commit is skipped and so is missing from written; a reference left for it
    // by an earlier run is removed below.
    if (!commit) continue;
    auto id = git_oid_from_text(git, *commit);
    if (!id) return std::unexpected(id.error());
    const std::string name = fmt::format("refs/varn/heads/{}", codec::hex_encode(head));
    git_reference* created = nullptr;
    if (const int rc = git.reference_create(&created, mirror.repo.get(), name.c_str(), &*id, 1,
                                            kRefLogMessage);
        rc != 0) {
      return std::unexpected(mirror_git_text(git, rc));
    }
    const core::GitReference held(created);
    written.push_back(name);
  }
  git_reference_iterator* opened = nullptr;
  if (git.reference_iterator_glob_new(&opened, mirror.repo.get(), "refs/varn/heads/*") != 0) {
    return {};
  }
  const core::GitReferenceIterator iterator(opened);
  // Names are gathered first and deleted after the loop, so the references do not change under the
  // iterator.
  std::vector<std::string> stale;
  git_reference* next = nullptr;
  while (git.reference_next(&next, iterator.get()) == 0) {
    const core::GitReference held(next);
    const char* name = git.reference_name(held.get());
    if (name != nullptr && std::ranges::find(written, name) == written.end()) {
      stale.emplace_back(name);
    }
  }
  for (const std::string& name : stale) {
    git_reference* found = nullptr;
    // Looked up again because the iterator's own handle was released on each turn. One that has
    // gone in the meantime needs no work.
    if (git.reference_lookup(&found, mirror.repo.get(), name.c_str()) != 0) continue;
    const core::GitReference held(found);
    (void)git.reference_delete(held.get());
  }
  return {};
}

// Lists what is reachable from tip and not yet known, parents before children, so each commit can
// be taken in after its parents. With a history A, B, C, D, marks on A and B, and tip D, the
// result is C, D. further names one more commit to treat as known.
std::expected<std::vector<std::string>, std::string> commits_to_ingest(
    const GitMirror& mirror, std::string_view tip, const std::optional<std::string>& further) {
  // A known tip leaves nothing to take in; hiding every marked commit would read all of history
  // on each run that has nothing to do.
  if (core::has_mark(mirror.marks, tip) || (further && *further == tip)) return {};
  const core::GitLibrary& git = core::git_library_or_exit();
  git_revwalk* opened = nullptr;
  if (const int rc = git.revwalk_new(&opened, mirror.repo.get()); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const core::GitRevwalk walk(opened);
  if (const int rc = git.revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE);
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  auto tip_id = git_oid_from_text(git, tip);
  if (!tip_id) return std::unexpected(tip_id.error());
  if (const int rc = git.revwalk_push(walk.get(), &*tip_id); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  // Hiding a commit hides its ancestors too. Failure is ignored: a marked commit the repository no
  // longer holds simply hides nothing.
  const auto hide = [&](std::string_view text) {
    if (auto id = git_oid_from_text(git, text)) (void)git.revwalk_hide(walk.get(), &*id);
  };
  for (const auto& entry : mirror.marks.by_sha) hide(entry.first);
  if (further) hide(*further);
  std::vector<std::string> commits;
  git_oid id;
  for (;;) {
    const int rc = git.revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    // A read error ends the call here, where rebuild_walk would go on, because a list with a gap
    // would hand over children whose parents were left out.
    if (rc != 0) return std::unexpected(mirror_git_text(git, rc));
    commits.push_back(core::git_oid_text(git, id));
  }
  return commits;
}

// Writes the marks file alone and leaves the recorded state as it was; save_mirror_state is the
// one that also brings the state up to date.
std::expected<void, std::string> save_marks(const GitMirror& mirror) {
  return core::write_mirror_file(mirror.dir / "marks", core::format_mirror_marks(mirror.marks));
}

// Reads main from the repository at this moment, so it belongs after update_mirror_main; called
// earlier, it would record the old commit. The heads replace the stored list completely, and the
// mirror in memory is updated along with what is handed on to be saved.
std::expected<void, std::string> save_mirror_state(GitMirror& mirror,
                                                   std::span<const codec::Oid> heads) {
  mirror.state.git_main = mirror_main(mirror);
  mirror.state.heads.assign(heads.begin(), heads.end());
  return save_mirror_records(mirror.dir, mirror.marks, mirror.state, mirror.config);
}

}  // namespace varn::work
