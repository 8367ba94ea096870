#include "varn-work/ferry/ferry_run.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/git_mirror/trailers.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-ticket/forge_heads.hpp"
#include "varn-work/ferry/binding.hpp"
#include "varn-work/ferry/bookkeeping.hpp"
#include "varn-work/ferry/forge_fold.hpp"
#include "varn-work/ferry/ingest.hpp"
#include "varn-work/ferry/main_advance.hpp"
#include "varn-work/ferry/mirror_commit.hpp"
#include "varn-work/ferry/reconcile_fold.hpp"
#include "varn-work/ferry/review_pass.hpp"
#include "varn-work/ferry/tree_pass.hpp"
#include "varn-work/git/checkout.hpp"
#include "varn-work/git/commit_parents.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/git/tree_walk.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

std::optional<codec::Oid> slot_working_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

// The version the position stands on: the working change's first parent, or the first head.
std::optional<codec::Oid> position_tip(const Workspace& workspace) {
  return resolve_change(workspace, slot_working_version(workspace));
}

std::optional<std::string> conflict_refusal(const Workspace& workspace) {
  const auto& conflicts = workspace.engine.conflicts;
  if (conflicts.empty()) return std::nullopt;
  std::string paths;
  for (const auto& entry : conflicts) {
    if (!paths.empty()) paths += '\n';
    paths += fmt::format("  {}", entry.first);
  }
  return fmt::format(
      "refusing to project over {} open conflict(s) — resolving them is what decides which side "
      "lands:\n{}\n`varn resolve <path> <file>` each one (`varn diff --conflict <path>` shows "
      "every side), then re-run. Resolving is the forward remedy; a view step (`varn undo` / "
      "`varn op restore`) also clears the set, by moving off the state that recorded it rather "
      "than by answering it.",
      conflicts.size(), paths);
}

std::optional<std::string> seal_wip_refusal(const Workspace& workspace, bool seal_wip) {
  if (!seal_wip || !workspace.lane_id) return std::nullopt;
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  if (working_change_is_undescribed(workspace)) return std::nullopt;
  return fmt::format(
      "refusing `--seal-wip` in a lane: sealing \"{}\" here makes a signed line only a land may "
      "project, so this pass would seal it and then refuse to project it (#2370). Nothing was "
      "sealed.\n  a lane behind landed main needs no catch-up to land: `varn-first review`, then "
      "`varn-first land --pr <n>`, which merges landed main in and gates the merged tree (ADR "
      "0055).",
      working_change_subject(workspace));
}

// A git checkout sharing the working tree may know a landed `main` the mirror has not
// seen (a second machine's mirror never advances on its own), so the mirror learns it first.
// The paths of the checkout `main`'s tree that this tree's rules seal narrower than internal
// (the working tree's rules: the checkout is the same tree), or why the tree could not be read.
std::expected<std::vector<std::string>, std::string> sealed_paths_in_checkout(
    const Workspace& workspace, const CheckoutMain& checkout) {
  const core::GitLibrary& git = core::git_library_or_exit();
  auto rules = attribute_rules_on_disk(workspace.root);
  if (!rules) return std::unexpected(rules.error());
  git_repository* opened = nullptr;
  if (const int rc = git.repository_open(&opened, checkout.root.c_str()); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const core::GitRepository repository(opened);
  auto id = git_oid_from_text(git, checkout.commit);
  if (!id) return std::unexpected(id.error());
  auto commit = lookup_git_commit(git, repository.get(), *id);
  if (!commit) return std::unexpected(commit.error());
  git_tree* tree = nullptr;
  if (const int rc = git.commit_tree(&tree, commit->get()); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  const core::GitTree held(tree);
  GitBlobMap blobs;
  if (const int rc = git.tree_walk(held.get(), GIT_TREEWALK_PRE, collect_tree_blobs, &blobs);
      rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  std::vector<std::string> sealed;
  for (const auto& entry : blobs) {
    if (!codec::visibility_for_path(*rules, codec::utf8_lossy(entry.first)).is_internal()) {
      sealed.push_back(codec::utf8_lossy(entry.first));
    }
  }
  return sealed;
}

std::expected<void, CliError> learn_checkout_main(const Workspace& workspace, GitMirror& mirror,
                                                  std::vector<std::string>& notes) {
  const std::optional<CheckoutMain> checkout = git_main_commit(workspace.root / ".varn");
  if (!checkout || mirror_main_contains(mirror, checkout->commit)) return {};
  // The mirror is what lands publish: a checkout that committed a sealed file to git would carry
  // its plaintext there. Such a `main` is left to git and never fetched.
  auto sealed = sealed_paths_in_checkout(workspace, *checkout);
  if (!sealed) return std::unexpected(mirror_error_from_text(std::move(sealed.error())));
  if (!sealed->empty()) {
    notes.push_back(fmt::format(
        "the checkout's main {} holds {} path(s) this tree's rules seal narrower than internal "
        "({}) — fetching it would put their plaintext into the mirror, so the mirror was left "
        "alone",
        short_sha(checkout->commit), sealed->size(), joined_paths(*sealed)));
    return {};
  }
  if (auto fetched = fetch_into_mirror(
          mirror, checkout->root, fmt::format("+{}:refs/varn/checkout-main", "refs/heads/main"));
      !fetched) {
    return std::unexpected(mirror_error_from_text(fetched.error()));
  }
  auto updated = update_mirror_main(mirror, checkout->commit);
  if (!updated) return std::unexpected(mirror_error_from_text(updated.error()));
  switch (updated->kind) {
    case MainUpdate::Kind::kMoved:
      notes.push_back(fmt::format(
          "learned landed main {} from the checkout — the mirror was behind it (a second "
          "machine's mirror never advances on its own, #1000)",
          short_sha(checkout->commit)));
      break;
    case MainUpdate::Kind::kMainCheckedOut:
      notes.push_back(
          fmt::format("the checkout is at {} but the mirror has main checked out — left to git",
                      short_sha(checkout->commit)));
      break;
    case MainUpdate::Kind::kNotDescendant:
      notes.push_back(fmt::format(
          "the checkout's main {} does not descend from the mirror's {} — the two git sides have "
          "diverged, so the mirror was left alone; reconcile them before trusting this pass",
          short_sha(checkout->commit), short_sha(updated->current)));
      break;
  }
  return {};
}

// The forge's ticket changes that reached this store and have not landed, in the forge's order:
// the heads of the default remote's last read of its forge (a ticket read keeps them), those this
// store holds, and of those only the ones whose every new version is a ticket-only change signed
// by this repository's keys and that would change nothing outside `tickets/`. A forge's other
// heads (a line awaiting its land) are not this fold's to take. With the count of the ticket
// changes they add.
struct ForgeTicketHeads {
  std::vector<codec::Oid> heads;
  std::uint64_t changes = 0;
};

std::expected<ForgeTicketHeads, CliError> forge_ticket_heads(
    Workspace& workspace, const codec::Oid& landed, const std::optional<codec::Oid>& position) {
  auto url = resolve_remote(workspace, RemoteSelector{});
  if (!url || url->empty()) return ForgeTicketHeads{};
  const std::optional<ticket::ForgeViewRecord> view =
      ticket::parse_forge_view(core::load_forge_view(workspace.layout), *url);
  if (!view) return ForgeTicketHeads{};
  std::vector<codec::Oid> held;
  for (const codec::Oid& head : view->heads) {
    auto adopted = adopt_lane_state(workspace, head);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    if (*adopted) held.push_back(head);
  }
  const ticket::ForgeHeadsRead read = ticket::accept_forge_heads(
      workspace.engine, identity::own_public_keys(workspace.layout.store_dir), held, landed,
      position);
  ForgeTicketHeads out;
  for (const ticket::ForgeChange& change : read.changes) out.heads.push_back(change.version);
  out.changes = read.read_count;
  return out;
}

// The forge's ticket changes folded onto landed main: the version the position then folds onto,
// with the merges the fold recorded.
std::expected<codec::Oid, CliError> fold_forge_onto_landed(
    Workspace& workspace, const codec::Oid& landed, const std::optional<codec::Oid>& position,
    std::vector<codec::Oid>& minted) {
  auto forge = forge_ticket_heads(workspace, landed, position);
  if (!forge) return std::unexpected(std::move(forge.error()));
  if (forge->heads.empty()) return landed;
  const ForgeFoldBookkeeping bookkeeping{
      [](Workspace& handle, std::span<const codec::Oid> versions) {
        return mark_abandoned(handle, versions);
      },
      entry_differs_outside_tickets};
  return fold_forge_heads(workspace, landed, forge->heads,
                          fmt::format("fold {} ticket changes from the forge", forge->changes),
                          bookkeeping, &minted);
}

// The ingest of git `main`, then the fold of the forge's ticket changes onto the version it maps
// to, then the fold of the position onto that. A failed fold retires what the ingest and the
// forge fold minted, so the position is left as it was.
std::expected<void, CliError> ingest_and_fold(Workspace& workspace, GitMirror& mirror,
                                              const FerryOptions& options, FerryReport& report) {
  auto ingested = ingest_git_main(workspace, mirror, report, options.adopt_absent);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  if (!*ingested) return {};
  const MainIngestReport& pass = **ingested;
  std::optional<codec::Oid> landed = pass.main_version;
  std::vector<codec::Oid> minted = pass.ingested;
  if (landed) {
    std::vector<codec::Oid> merges;
    auto fold_point = fold_forge_onto_landed(workspace, *landed, pass.primary, merges);
    if (!fold_point) {
      return std::unexpected(with_rollback_failure(std::move(fold_point.error()),
                                                   mark_abandoned(workspace, pass.ingested)));
    }
    landed = *fold_point;
    minted.insert(minted.end(), merges.begin(), merges.end());
  }
  auto folded = ferry_fold_working_change(workspace, landed, pass.primary,
                                          "ferry: reconcile git main", options.seal_wip);
  if (!folded) {
    return std::unexpected(
        with_rollback_failure(std::move(folded.error()), mark_abandoned(workspace, minted)));
  }
  report.verdicts = std::move(folded->verdicts);
  report.sealed = std::move(folded->sealed);
  if (!pass.ingested.empty()) {
    if (auto saved = save_marks(mirror); !saved) {
      return std::unexpected(mirror_error_from_text(saved.error()));
    }
  }
  return {};
}

struct GitParent {
  codec::Oid version;
  core::GitCommit commit;
};

std::expected<std::vector<GitParent>, CliError> git_parents_of(const Workspace& workspace,
                                                               const GitMirror& mirror,
                                                               const codec::Oid& version) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::vector<codec::Oid> parents = workspace.engine.graph_parents(version);
  const std::optional<std::string> main = mirror_main(mirror);
  std::vector<codec::Oid> chosen = parents;
  if (main) {
    for (const codec::Oid& parent : parents) {
      const auto commit = core::mirror_commit_field(mirror.marks, parent);
      if (commit && (*commit == *main || mirror_main_contains(mirror, *commit))) {
        chosen = {parent};
        break;
      }
    }
  }
  std::vector<GitParent> out;
  for (const codec::Oid& parent : chosen) {
    const auto commit = core::mirror_commit_field(mirror.marks, parent);
    if (!commit) {
      return std::unexpected(
          cli_error(fmt::format("change {}: parent {} has no mirrored commit yet",
                                codec::oid_short_hex(version), codec::oid_short_hex(parent))));
    }
    auto id = git_oid_from_text(git, *commit);
    if (!id) return std::unexpected(mirror_error_from_text(id.error()));
    auto found = lookup_git_commit(git, mirror.repo.get(), *id);
    if (!found) return std::unexpected(mirror_error_from_text(found.error()));
    out.push_back({parent, std::move(*found)});
  }
  return out;
}

std::expected<void, CliError> project_version(Workspace& workspace, GitMirror& mirror,
                                              const GenerationMap& generations,
                                              const identity::PeerRegistry& peers,
                                              const codec::Oid& version, FerryReport& report) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const core::Engine& engine = workspace.engine;
  auto parents = git_parents_of(workspace, mirror, version);
  if (!parents) return std::unexpected(std::move(parents.error()));

  core::GitTree start_tree;
  std::optional<codec::Oid> base_version;
  if (!parents->empty()) {
    git_tree* tree = nullptr;
    if (const int rc = git.commit_tree(&tree, parents->front().commit.get()); rc != 0) {
      return std::unexpected(mirror_error_from_git(git, rc));
    }
    start_tree = core::GitTree(tree);
    base_version = parents->front().version;
  }
  auto built = mirror_pass(workspace, mirror.repo.get(), version, start_tree.get(),
                           mirror.state.git_main, base_version);
  if (!built) return std::unexpected(std::move(built.error()));

  std::vector<core::GitCommit> commits;
  for (GitParent& parent : *parents) commits.push_back(std::move(parent.commit));
  commits = independent_git_parents(mirror.repo.get(), std::move(commits));

  std::string commit_id;
  if (commits.size() == 1 &&
      git.oid_equal(git.commit_tree_id(commits.front().get()), git.tree_id(built->tree.get())) !=
          0 &&
      touches_tickets(workspace, version)) {
    commit_id = core::git_oid_text(git, *git.commit_id(commits.front().get()));
    ++report.ticket_only;
  } else {
    const std::optional<codec::PublicKey> author = engine.graph_author_key(version);
    const GitIdentity who =
        author_signature(mirror.identities, peers, workspace.identity_name, author);
    auto time = commit_time(generations, version, commits, engine.graph_authored_at(version));
    if (!time) return std::unexpected(mirror_error_from_text(time.error()));
    auto signature = mirror_signature(who, *time);
    if (!signature) return std::unexpected(mirror_error_from_text(signature.error()));
    const std::vector<codec::Oid> predecessors = engine.graph_predecessors(version);
    const std::vector<core::Trailer> trailers =
        core::signed_line_trailers(version, author, engine.graph_signature(version), predecessors);
    const std::string message = core::append_trailers(
        core::drop_varn_trailers(engine.graph_description(version).value_or("")), trailers);
    const SignCommitText sign = mirror_commit_signer(workspace, author);
    auto made = create_mirror_commit(mirror.repo.get(), sign, signature->get(), message,
                                     built->tree.get(), commits);
    if (!made) return std::unexpected(mirror_error_from_text(made.error()));
    commit_id = std::move(*made);
    ++report.projected;
  }
  if (!built->omitted.empty()) {
    report.notes.push_back(fmt::format("publication of {} omitted {} sealed path(s): {}",
                                       codec::oid_short_hex(version), built->omitted.size(),
                                       joined_paths(built->omitted)));
  }
  core::insert_mark(mirror.marks, commit_id, version, core::MarkOrigin::kVarn);
  return {};
}

// The unmarked versions a marked one descends from: history older than the git history the
// mirror adopted as its baseline (or than what a marks rebuild could match). A commit made for
// one of them would hang from no reference, so the run would report a projection nothing reaches.
std::set<codec::Oid> below_the_mirror(const core::Engine& engine, const core::MirrorMarks& marks) {
  std::set<codec::Oid> below;
  std::vector<codec::Oid> pending;
  for (const auto& entry : marks.by_version) {
    for (const codec::Oid& parent : engine.graph_parents(entry.first)) {
      if (!marks.by_version.contains(parent)) pending.push_back(parent);
    }
  }
  while (!pending.empty()) {
    const codec::Oid version = pending.back();
    pending.pop_back();
    if (!below.insert(version).second) continue;
    for (const codec::Oid& parent : engine.graph_parents(version)) {
      if (!marks.by_version.contains(parent)) pending.push_back(parent);
    }
  }
  return below;
}

void record_ferry_op(const Workspace& workspace, const FerryReport& report) {
  (void)record_workspace_op_said(
      workspace, "ferry",
      fmt::format("ferry (+{} ingested, +{} projected)", report.ingested, report.projected), false);
}

CliError with_notes(std::string refusal, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) refusal += fmt::format("\n  note: {}", note);
  return cli_error(std::move(refusal));
}

// The passes with git `main`, from the baseline to the advance: a refusal they meet is answered,
// not returned as an error, so the review pass still runs.
std::expected<std::optional<std::string>, CliError> ferry_main_passes(Workspace& workspace,
                                                                      const FerryOptions& options,
                                                                      GitMirror& mirror,
                                                                      FerryReport& report);

}  // namespace

std::expected<FerryReport, CliError> ferry_verb(Workspace& workspace, const FerryOptions& options) {
  if (options.dock && *options.dock != "main") {
    return std::unexpected(cli_error(fmt::format(
        "designating dock '{0}' for git-main is retired (#253/ADR 0034) — git-main tracks the "
        "primary. Drop `--dock {0}`.",
        *options.dock)));
  }

  FerryReport report;
  auto bound = bind_mirror(workspace, options.git_dir, options.dock.has_value(), report.notes);
  if (!bound) return std::unexpected(mirror_error_from_text(bound.error()));
  GitMirror& mirror = *bound;

  // A review projection touches neither git `main` nor the history; a refusal of the passes
  // with git `main` still lets the review branches be looked after before it is returned.
  std::optional<std::string> pending;
  if (!options.with_wip) {
    auto refused = ferry_main_passes(workspace, options, mirror, report);
    if (!refused) return std::unexpected(std::move(refused.error()));
    pending = std::move(*refused);
  }
  if (auto reviewed =
          review_pass(workspace, mirror, options.with_wip, mirror.state.git_main, report);
      !reviewed) {
    return std::unexpected(std::move(reviewed.error()));
  }
  if (pending) {
    // What the fold already did to the position stays; undo must be able to see it.
    if (report.moved || report.ingested != 0) record_ferry_op(workspace, report);
    return std::unexpected(with_notes(std::move(*pending), report.notes));
  }
  if (options.with_wip) return report;
  if (auto saved = save_mirror_state(mirror, repo_heads(workspace)); !saved) {
    return std::unexpected(mirror_error_from_text(saved.error()));
  }
  return report;
}

namespace {

std::expected<std::optional<std::string>, CliError> ferry_main_passes(Workspace& workspace,
                                                                      const FerryOptions& options,
                                                                      GitMirror& mirror,
                                                                      FerryReport& report) {
  if (auto learned = learn_checkout_main(workspace, mirror, report.notes); !learned) {
    return std::unexpected(std::move(learned.error()));
  }
  if (!mirror.state_existed && mirror.marks.by_sha.empty()) {
    const std::optional<std::string> main = mirror_main(mirror);
    const std::optional<codec::Oid> tip = position_tip(workspace);
    if (main && tip) {
      core::insert_mark(mirror.marks, *main, *tip, core::MarkOrigin::kGit);
      report.notes.push_back(fmt::format(
          "adopted existing git history at {} as the pre-bridge baseline (not ingested)",
          short_sha(*main)));
    }
  }

  std::optional<std::string> pending = conflict_refusal(workspace);
  if (!pending) pending = lane_projection_refusal(workspace, mirror, false, false);
  if (!pending) pending = seal_wip_refusal(workspace, options.seal_wip);
  if (pending) return pending;

  const std::optional<codec::Oid> tip_before = position_tip(workspace);
  if (auto folded = ingest_and_fold(workspace, mirror, options, report); !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  const std::optional<codec::Oid> tip_after = position_tip(workspace);
  const bool moved = tip_before != tip_after;
  report.moved = moved;
  if (auto refusal = lane_projection_refusal(workspace, mirror, false, moved)) return refusal;
  // A fold that stopped on conflicts leaves the answer to the user: projecting now would put a
  // line on git that the resolution has not decided yet.
  if (auto conflicts = conflict_refusal(workspace)) return conflicts;

  const GenerationMap generations = graph_versions_by_change(workspace.engine);
  auto peers = load_peers_for_listing(workspace.store_dir);
  if (!peers) return std::unexpected(std::move(peers.error()));
  const std::set<codec::Oid> below = below_the_mirror(workspace.engine, mirror.marks);
  const std::vector<codec::Oid> candidates =
      unmirrored_signed_versions(workspace, [&](const codec::Oid& version) {
        return mirror.marks.by_version.contains(version) || below.contains(version);
      });
  for (const codec::Oid& version : candidates) {
    if (auto projected = project_version(workspace, mirror, generations, *peers, version, report);
        !projected) {
      return std::unexpected(std::move(projected.error()));
    }
  }

  if (auto advanced = update_git_main(workspace, mirror, report.notes); !advanced) {
    return std::unexpected(std::move(advanced.error()));
  }
  return std::nullopt;
}

}  // namespace
}  // namespace varn::work
