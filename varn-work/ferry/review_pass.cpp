/*
 * Keeps the review branches of the git mirror in step with the working changes they show.
 * review_pass loads the `wip` records, drops those whose change is no longer being worked on,
 * projects the working change if asked, and saves the list. Projection captures the disk, looks
 * for the change's earlier round, and ends as up to date, nothing to review, a first round or an
 * appended one. A round is a commit first, then a branch position, then a record. An error returns
 * before the save, so the stored records stay as the last successful pass left them.
 */
#include "varn-work/ferry/review_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/git_mirror/trailers.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/ferry/advice.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/ferry/mirror_commit.hpp"
#include "varn-work/ferry/probes.hpp"
#include "varn-work/ferry/tree_pass.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/position/grant_capture.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// What names the position's review branch: its lane id, else its dock.
std::string review_branch_name(const Workspace& workspace) {
  // reap_review_record works out the same name from a record's lane and dock fields, so the two
  // rules have to change together.
  return workspace.lane_id ? *workspace.lane_id : workspace.dock;
}

std::string review_owner_text(const Workspace& workspace) {
  // The dash keeps the owner field filled on a position without a lane, so the line has the same
  // fields either way.
  return workspace.lane_id ? *workspace.lane_id : std::string("-");
}

// Shortens the version to 8 digits and prints the rest as given. Nothing is escaped here, so a
// caller that passes text from a stored record has to cage it first, as the up-to-date road does
// with the sha.
std::string review_line(const Workspace& workspace, std::string_view sha, std::string_view change,
                        std::string_view version_hex, std::uint64_t round, std::string_view op) {
  return fmt::format(
      "review: dock={} owner={} branch=review/{} sha={} change={} version={} round={} op={}",
      workspace.dock, review_owner_text(workspace), review_branch_name(workspace), sha, change,
      version_hex.substr(0, 8), round, op);
}

// The length must match exactly and uppercase digits fail, so a shortened sha is refused too.
bool is_lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first field of a `wip` record that no review pass would have written, with its text. The
// file lies where anyone with the mirror can edit it, and its names become ref names and notes.
std::optional<std::pair<std::string_view, std::string_view>> unwritten_wip_field(
    const WipRecord& record) {
  // A change key may have either of two lengths. The checks run in a fixed order, so a record with
  // several wrong fields is reported for the first one.
  if (!is_lower_hex(record.change, 32) && !is_lower_hex(record.change, 64)) {
    return std::pair{std::string_view("change"), std::string_view(record.change)};
  }
  // A result that tests true means the name was refused. `main` is accepted without asking.
  if (record.dock != "main" && core::validate_dock_name(record.dock)) {
    return std::pair{std::string_view("dock"), std::string_view(record.dock)};
  }
  if (!is_lower_hex(record.sha, 40)) {
    return std::pair{std::string_view("sha"), std::string_view(record.sha)};
  }
  if (!is_lower_hex(record.version, 64)) {
    return std::pair{std::string_view("version"), std::string_view(record.version)};
  }
  // Rounds count from 1, so a zero cannot come from a review.
  if (record.round == 0) return std::pair{std::string_view("round"), std::string_view("0")};
  // An empty lane is valid: it marks a record of the primary.
  if (!record.lane.empty() && !core::is_valid_lane_id(record.lane)) {
    return std::pair{std::string_view("lane"), std::string_view(record.lane)};
  }
  return std::nullopt;
}

// What a reaping note adds when the branch was not the record's to delete.
std::string left_alone_text(std::string_view branch, std::string_view sha, ReviewBranchDrop drop) {
  // Any other outcome gives an empty text, so callers can append the result without checking.
  if (drop != ReviewBranchDrop::kLeft) return {};
  return fmt::format(" — left review/{} alone: it no longer names {}",
                     codec::cage_control_chars(branch), codec::cage_control_chars(short_sha(sha)));
}

// Whether the mirror still holds the commit a record names.
std::expected<bool, CliError> mirror_holds_commit(const GitMirror& mirror, std::string_view sha) {
  auto library = mirror_git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const core::GitLibrary& git = **library;
  auto id = git_oid_from_text(git, sha);
  if (!id) return std::unexpected(mirror_error_from_text(std::move(id.error())));
  git_commit* commit = nullptr;
  const int rc = git.commit_lookup(&commit, mirror.repo.get(), &*id);
  // A missing commit is an answer, while any other failure is an error. Were both reported as
  // false, a mirror that could not be read would make the caller drop the record and open the
  // review anew.
  if (rc == GIT_ENOTFOUND) return false;
  if (rc != 0) return std::unexpected(mirror_error_from_git(git, rc));
  // Takes ownership of the looked-up commit so that it is released on return; the commit itself is
  // not needed.
  const core::GitCommit held(commit);
  return true;
}

// Adds a note and nothing else: open conflicts do not stop the review.
void note_conflicts_under_review(const Workspace& workspace, FerryReport& report) {
  const core::ConflictMap& conflicts = workspace.engine.conflicts;
  if (conflicts.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(conflicts.size());
  for (const auto& entry : conflicts) paths.push_back(entry.first);
  report.notes.push_back(fmt::format(
      "reviewing over {} open conflict(s) — these paths show their LAST CLEAN state, which is not "
      "this change's content: {}. Resolve before reading the diff, or the review is of bytes the "
      "author never wrote.",
      conflicts.size(), joined_paths(paths)));
}

// Why a working parent without a mirrored commit cannot be reviewed, and what to do instead.
CliError unmirrored_parent_error(const Workspace& workspace, const codec::Oid& parent,
                                 const std::optional<codec::Oid>& unreviewed) {
  // `unreviewed` is set when the working change equals its first parent and that parent is signed
  // without a PR. The advice is then about the finalized parent, since the working change adds
  // nothing.
  if (unreviewed && *unreviewed == parent) {
    return cli_error(fmt::format("review: {}", finalized_review_advice(workspace, parent)));
  }
  // The remedies differ: outside a lane a plain ferry mirrors the parent, while in a lane the line
  // has to land first.
  if (!workspace.lane_id) {
    return cli_error(fmt::format(
        "review: working parent {} has no mirrored commit — run a plain `varn ferry` first",
        codec::oid_short_hex(parent)));
  }
  return cli_error(fmt::format(
      "review: working parent {} has no mirrored commit, and this is a lane, where a line reaches "
      "the mirror's `main` through `varn-first land` and a plain `varn ferry` refuses to project "
      "it "
      "(#2366).\n  a review cannot carry an unmirrored parent (ADR 0039): {}",
      codec::oid_short_hex(parent), lane_land_remedy(workspace)));
}

// Unlike mirror_holds_commit, a missing commit is an error here, because the caller needs the
// object itself.
std::expected<core::GitCommit, CliError> mirror_commit_named(const core::GitLibrary& git,
                                                             const GitMirror& mirror,
                                                             std::string_view sha) {
  auto id = git_oid_from_text(git, sha);
  if (!id) return std::unexpected(mirror_error_from_text(std::move(id.error())));
  auto found = lookup_git_commit(git, mirror.repo.get(), *id);
  if (!found) return std::unexpected(mirror_error_from_text(std::move(found.error())));
  return std::move(*found);
}

// Answers an empty handle when the tree cannot be read. Callers test for that and go on without a
// tree, so the review does not fail over it.
core::GitTree review_commit_tree(const core::GitLibrary& git, const git_commit* commit) {
  git_tree* tree = nullptr;
  if (git.commit_tree(&tree, commit) != 0) return core::GitTree();
  return core::GitTree(tree);
}

// One review round of the working version over the git parents: the commit is written, the branch
// pointed at it and the record upserted; answers the round's review line.
struct ReviewRound {
  codec::Oid working;
  // Ties the rounds of one review together, while `working` and `version_hex` differ from one
  // round to the next.
  std::string change;
  std::string version_hex;
  std::uint64_t round = 1;
  // The git commits the round stands on: the previous round's commit alone when the review goes
  // on, or the mirrored commit of each graph parent when it opens.
  std::vector<std::string> parent_shas;
};

// The order limits what a failure leaves behind: the branch moves once the commit exists, and the
// record changes once the branch has moved. An error before that leaves both as they were.
std::expected<std::string, CliError> project_review_round(
    Workspace& workspace, GitMirror& mirror, const std::optional<std::string>& git_main,
    const GenerationMap& generations, const ReviewRound& review, std::vector<WipRecord>& records,
    FerryReport& report) {
  auto library = mirror_git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const core::GitLibrary& git = **library;
  const core::Engine& engine = workspace.engine;
  const codec::Oid& working = review.working;
  const std::string branch = review_branch_name(workspace);

  const std::optional<codec::PublicKey> author = engine.graph_author_key(working);
  const std::string description = engine.graph_description(working).value_or("");
  const std::vector<codec::Oid> parents = engine.graph_parents(working);
  // This is the parent in the version graph. From round 2 on it differs from the first git parent,
  // which is then the previous review commit.
  const std::optional<codec::Oid> first_parent =
      parents.empty() ? std::nullopt : std::optional<codec::Oid>(parents.front());

  std::vector<core::GitCommit> git_parents;
  for (const std::string& sha : review.parent_shas) {
    auto commit = mirror_commit_named(git, mirror, sha);
    if (!commit) return std::unexpected(std::move(commit.error()));
    git_parents.push_back(std::move(*commit));
  }
  // What the new round is compared with: the commit it goes on from.
  core::GitTree previous_tree;
  if (!git_parents.empty()) previous_tree = review_commit_tree(git, git_parents.front().get());

  // The tree is built from the mirrored anchor, so a later round shows exactly the working
  // change's content: built over the previous round's tree, a path edited in that round and
  // restored since would keep the edit, and a file added then deleted would stay.
  core::GitTree start_tree;
  if (first_parent) {
    if (const auto anchor = core::mirror_commit_field(mirror.marks, *first_parent)) {
      auto commit = mirror_commit_named(git, mirror, *anchor);
      // A failed lookup is not returned as an error; the tree stays empty and the fallback below
      // takes over.
      if (commit) start_tree = review_commit_tree(git, commit->get());
    }
    // Without a mirrored anchor the first git parent's tree is the nearest base there is.
    if (!start_tree && !git_parents.empty())
      start_tree = review_commit_tree(git, git_parents.front().get());
  }
  // Without a parent `start_tree` is empty and a null tree is passed.
  auto built =
      mirror_pass(workspace, mirror.repo.get(), working, start_tree.get(), git_main, first_parent);
  if (!built) return std::unexpected(std::move(built.error()));

  // Equal tree ids mean equal content, and `oid_equal` answers nonzero for equal, unlike a compare
  // function. The result affects the note below and nothing else: the round is still committed.
  const bool no_diff =
      previous_tree &&
      git.oid_equal(git.tree_id(built->tree.get()), git.tree_id(previous_tree.get())) != 0 &&
      touches_tickets(workspace, working);

  auto peers = load_peers_for_listing(workspace.store_dir);
  if (!peers) return std::unexpected(std::move(peers.error()));
  const GitIdentity who =
      author_signature(mirror.identities, *peers, workspace.identity_name, author);
  auto time = commit_time(generations, working, git_parents, engine.graph_authored_at(working));
  if (!time) return std::unexpected(mirror_error_from_text(std::move(time.error())));
  auto signature = mirror_signature(who, *time);
  if (!signature) return std::unexpected(mirror_error_from_text(std::move(signature.error())));

  // The description's own "Varn-" trailers would be read before the ones appended here.
  const std::vector<core::Trailer> trailers = core::provisional_review_trailers(working, author);
  const std::string message =
      core::append_trailers(core::drop_varn_trailers(description), trailers);
  const SignCommitText sign = mirror_commit_signer(workspace, author);
  auto made = create_mirror_commit(mirror.repo.get(), sign, signature->get(), message,
                                   built->tree.get(), git_parents);
  if (!made) return std::unexpected(mirror_error_from_text(std::move(made.error())));
  const std::string sha = std::move(*made);

  // Reviewers see just the git side, so paths held back from the projection are named in the
  // report.
  if (!built->omitted.empty()) {
    report.notes.push_back(fmt::format("review projection omitted {} sealed path(s): {}",
                                       built->omitted.size(), joined_paths(built->omitted)));
  }
  if (no_diff) {
    report.notes.push_back(fmt::format(
        "review/{} round {} has no diff against its parent: nothing git carries changed, and the "
        "working change writes under {}/, which never reaches git (ADR 0098 §8)",
        branch, review.round, "tickets"));
  }
  if (auto pointed = set_review_branch(mirror, branch, sha); !pointed) {
    return std::unexpected(mirror_error_from_text(std::move(pointed.error())));
  }
  // Changes the list in memory; review_pass saves it. The stored version is what lets the next run
  // recognise an unchanged working change as up to date.
  upsert_wip_record(records, WipRecord{review.change, workspace.dock, sha, review.version_hex,
                                       review.round, workspace.lane_id.value_or("")});
  // Round 1 reads `opened`, and round 2 and later read `appended`.
  return review_line(workspace, sha, review.change, review.version_hex, review.round,
                     review.round == 1 ? "opened" : "appended");
}

// Projects the working change, or says why there is nothing to project; the closing line is set
// on every road that does not fail.
std::expected<void, CliError> project_working_change(Workspace& workspace, GitMirror& mirror,
                                                     const std::optional<std::string>& git_main,
                                                     std::vector<WipRecord>& records,
                                                     FerryReport& report) {
  // Has to come first: the version, parents and manifests read below should describe the disk as
  // it is now, and the capture may create or change the working version.
  if (auto captured = capture_before_grant(workspace, false, {}); !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  // The commit time needs the generation of the version the capture just wrote.
  const GenerationMap generations = graph_versions_by_change(workspace.engine);
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) {
    report.closing_line = "review: op=none (no working change to project)";
    return {};
  }

  ReviewRound review;
  review.working = workspace.working_slot.version;
  review.change = change_key(workspace, review.working);
  review.version_hex = codec::hex_encode(review.working);
  // Records spell the absence of a lane as an empty string, so the lookup below needs the same
  // form.
  const std::string lane = workspace.lane_id.value_or("");
  const std::string branch = review_branch_name(workspace);
  // All three fields must match, so the same change worked on in another dock or lane keeps a
  // review of its own.
  auto existing = std::ranges::find_if(records, [&](const WipRecord& record) {
    return record.change == review.change && record.dock == workspace.dock && record.lane == lane;
  });
  if (existing != records.end()) {
    // A round cannot go on from a commit git has collected or never had.
    auto held = mirror_holds_commit(mirror, existing->sha);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) {
      report.notes.push_back(
          fmt::format("review/{} round {} ({}) is no longer in the mirror — the review opens anew",
                      codec::cage_control_chars(branch), existing->round,
                      codec::cage_control_chars(short_sha(existing->sha))));
      // Erasing invalidates the iterator. Setting it to the end makes the code below treat the
      // change as never reviewed, so the round stays at 1 and the parents come from the graph.
      records.erase(existing);
      existing = records.end();
    }
  }
  if (existing != records.end() && existing->version == review.version_hex) {
    // Up to date only while the branch still shows the recorded round.
    const std::optional<std::string> named = review_branch_commit(mirror, branch);
    // A branch that is gone gives an empty optional, which also differs from the recorded sha, so
    // this covers both a moved and a deleted branch.
    if (named != existing->sha) {
      if (auto pointed = set_review_branch(mirror, branch, existing->sha); !pointed) {
        return std::unexpected(mirror_error_from_text(std::move(pointed.error())));
      }
      report.notes.push_back(fmt::format(
          "pointed review/{} back at {} (round {}): it {}", codec::cage_control_chars(branch),
          codec::cage_control_chars(short_sha(existing->sha)), existing->round,
          named ? fmt::format("named {}", short_sha(*named)) : std::string("was gone")));
    }
    // The version has not changed, so no commit is made and the round keeps its number.
    report.closing_line =
        review_line(workspace, codec::cage_control_chars(existing->sha), review.change,
                    review.version_hex, existing->round, "up-to-date");
    return {};
  }

  const core::Engine& engine = workspace.engine;
  const std::vector<codec::Oid> parents = engine.graph_parents(review.working);
  bool matches_anchor = false;
  std::optional<codec::Oid> unreviewed;
  if (!parents.empty()) {
    (void)core::flush_escrow(workspace.engine, workspace.now);
    const std::optional<codec::ManifestMap> anchor = engine.graph_manifest(parents.front());
    const std::optional<codec::ManifestMap> own = engine.graph_manifest(review.working);
    // Both manifests have to be there: if one cannot be read, the change counts as different and
    // is not dismissed as having nothing to review.
    matches_anchor = anchor && own && *anchor == *own;
    // Only the first parent is considered, and only when the working change adds nothing to it.
    if (matches_anchor && engine.graph_signature(parents.front()) &&
        !pr_number_for(workspace, parents.front())) {
      unreviewed = parents.front();
    }
  }

  // A review that is already open does not stop at `matches_anchor`: when the edits were all taken
  // back, the new round shows reviewers exactly that.
  if (existing != records.end()) {
    // One more would wrap the unsigned counter to 0, a round that unwritten_wip_field rejects on
    // the next pass.
    if (existing->round == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(
          cli_error(fmt::format("review: round {} of review/{} cannot grow", existing->round,
                                codec::cage_control_chars(branch))));
    }
    // After round 3, for example, this is round 4 with round 3's commit as its single parent, so
    // the branch grows and is not rewritten.
    review.round = existing->round + 1;
    review.parent_shas = {existing->sha};
  } else {
    // Runs before the `matches_anchor` exit on purpose of order: `unreviewed` is set only when the
    // anchor matches, so with the exit first its advice in unmirrored_parent_error could not be
    // reached.
    for (const codec::Oid& parent : parents) {
      const auto commit = core::mirror_commit_field(mirror.marks, parent);
      if (!commit) return std::unexpected(unmirrored_parent_error(workspace, parent, unreviewed));
      review.parent_shas.push_back(*commit);
    }
    if (matches_anchor) {
      report.closing_line = "review: op=none (working tree matches the anchor — nothing to review)";
      return {};
    }
  }

  auto line =
      project_review_round(workspace, mirror, git_main, generations, review, records, report);
  if (!line) return std::unexpected(std::move(line.error()));
  report.closing_line = std::move(*line);
  return {};
}

}  // namespace

// Answers whether the record is kept: true keeps it, false has the caller erase it. Each road that
// answers false also leaves a note in the report.
bool reap_review_record(std::string_view lane_id, const Workspace& workspace,
                        const GitMirror& mirror, FerryReport& report, const WipRecord& record) {
  // Comes before any other use of the record, since the fields below become branch names. A record
  // that fails is dropped without touching a branch, because its branch name cannot be relied on.
  if (const auto wrong = unwritten_wip_field(record)) {
    report.notes.push_back(fmt::format(
        "reaped a wip record whose {} '{}' is not what a review writes — no review branch touched",
        wrong->first, codec::cage_echo(wrong->second, 80)));
    return false;
  }
  const std::string short_change =
      codec::cage_control_chars(std::string_view(record.change).substr(0, 8));
  if (record.lane != lane_id) {
    // The primary's records are the primary's to reap; a live lane's, that lane's.
    if (record.lane.empty()) return true;
    if (core::lane_entry_exists(workspace.layout, record.lane)) return true;
    // The recorded sha goes along so that a branch that has since moved to another commit stays;
    // the note then says it was left alone.
    const ReviewBranchDrop drop = delete_review_branch_naming(mirror, record.lane, record.sha);
    const std::string lane_text = codec::cage_control_chars(record.lane);
    report.notes.push_back(fmt::format("reaped review/{} (change {} — lane '{}' is gone){}",
                                       lane_text, short_change, lane_text,
                                       left_alone_text(record.lane, record.sha, drop)));
    return false;
  }
  // The working change as it stands on disk, which the capture of this run has not moved yet.
  if (const std::optional<codec::Oid> working = core::load_working(workspace.layout);
      working && change_key(workspace, *working) == record.change) {
    return true;
  }
  // The record's own dock is used, not the workspace's, so a record from another dock of this
  // position is reaped under the right name.
  const std::string& branch = record.lane.empty() ? record.dock : record.lane;
  const ReviewBranchDrop drop = delete_review_branch_naming(mirror, branch, record.sha);
  report.notes.push_back(fmt::format("reaped review/{} (change {} {}){}",
                                     codec::cage_control_chars(branch), short_change,
                                     classify_reaped_change(workspace, mirror.marks, record.change),
                                     left_alone_text(branch, record.sha, drop)));
  return false;
}

// Without `with_wip` the pass just reaps and saves, and sets no closing line.
std::expected<void, CliError> review_pass(Workspace& workspace, GitMirror& mirror, bool with_wip,
                                          const std::optional<std::string>& git_main,
                                          FerryReport& report) {
  if (with_wip) note_conflicts_under_review(workspace, report);
  std::vector<WipRecord> records = load_wip(mirror.dir);
  const std::string lane = workspace.lane_id.value_or("");
  // The predicate does more than test: it deletes branches and adds notes while the list is
  // filtered, once per record.
  std::erase_if(records, [&](const WipRecord& record) {
    return !reap_review_record(lane, workspace, mirror, report, record);
  });

  if (with_wip) {
    if (auto projected = project_working_change(workspace, mirror, git_main, records, report);
        !projected) {
      return std::unexpected(std::move(projected.error()));
    }
    // Matches the text of the closing line, so the two `op=none` messages in
    // project_working_change have to keep that wording. With nothing to project, a landed tip
    // without a PR may be the work that was meant, so the report points to it.
    if (report.closing_line && report.closing_line->find("op=none") != std::string::npos) {
      if (const std::optional<codec::Oid> tip = landed_tip_without_pr(workspace)) {
        report.notes.push_back(fmt::format("sealed line {} has no PR — {}",
                                           codec::oid_short_hex(*tip),
                                           sealed_work_advice(workspace)));
      }
    }
  }

  // Saved on both roads, because reaping may have shortened the list even when nothing was
  // projected.
  if (auto saved = save_wip(mirror.dir, records); !saved) {
    return std::unexpected(mirror_error_from_text(std::move(saved.error())));
  }
  return {};
}

}  // namespace varn::work
