/*
 * Guards the recording of the working tree, and records, retires and signs the working change.
 * Recording first needs open custody and a tree written by this machine; then the tree is captured
 * and recorded into the working slot. Signing runs the gates, records the capture, drops it if it
 * changes nothing, refuses a missing name, and only then finalizes. The methods share the
 * workspace's slot, tip and graph, and several steps read the slot just before another step
 * changes it, so their order matters.
 */
#include "varn-work/recording/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/signing_gates.hpp"
#include "varn-work/settings/machine_id.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kArrivalRefusal =
    "this repo's `.varn` was copied from another machine, and its files have not been "
    "materialized here yet.\n  what that means: the working tree came from `git`, which does not "
    "carry sealed paths (ADR 0028) — so every private file you can read is *missing from disk*, "
    "and recording now would capture all of them as deletions.\n  the fix, and it is safe here "
    "because nothing of yours is captured yet:\n    varn rehome\n  it materializes the full "
    "readable tree, tidies what the copy brought along, and marks this machine as the one holding "
    "it. Nothing you have done is lost — this refused before writing anything (#986).";

constexpr std::string_view kUndescribedParentRefusal =
    "refusing to sign your un-described working change as a merge parent — this merge seals your "
    "local work into signed history, and its message becomes the permanent subject on git "
    "`main`\n  name it:  varn describe -m \"<subject>\"\n  then re-run the same command\n  (your "
    "edits are captured and safe — only the merge waits for the name)";

// Answers a version only for a slot of kind kWorking. An empty slot and one that merely reserves
// the next change both give nullopt, which the callers here treat as nothing recorded.
std::optional<codec::Oid> slot_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

}  // namespace

// Custody is asked first, so a locked workspace gets that refusal even when its arrival state is
// wrong too. Both arrival refusals carry the same code, and only their text tells a foreign id
// from a damaged file.
std::expected<void, CliError> check_can_record(const Workspace& workspace) {
  if (workspace.custody_lock) {
    return std::unexpected(cli_error(custody_locked_refusal("recording a change")));
  }
  const std::string file = display_path(core::materialized_by_path(workspace.layout));
  switch (arrival_state(workspace)) {
    case ArrivalState::kHere:
      break;
    case ArrivalState::kElsewhere:
      return std::unexpected(cli_error(
          fmt::format("{}\n  (as {} says; should that file be damaged instead, `varn rehome` is "
                      "still the fix: it writes this machine's id there)",
                      kArrivalRefusal, file),
          "unmaterialized_arrival"));
    case ArrivalState::kDamaged:
      return std::unexpected(cli_error(
          fmt::format(
              "{} is damaged: it should hold the id of the machine that last wrote this working "
              "tree, and what it holds is not a machine id as varn writes one, so varn cannot tell "
              "whether the tree was "
              "materialized here — and recording over a tree that was not would capture every "
              "private file missing from it as a deletion.\n  the fix: `varn rehome` checks the "
              "tree against the store, writes what is missing from it (leaving uncaptured edits "
              "as they are when the rest of the tree matches) and writes this machine's id into "
              "the file. Nothing was recorded.",
              file),
          "unmaterialized_arrival"));
  }
  return {};
}

namespace {

// The shape a minted machine id has: 32 lower-case hex digits.
bool minted_machine_id(std::string_view text) {
  // Upper-case digits do not count: an id of 32 characters with one `A` in it is not in the minted
  // shape.
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Sorts the recorded text by elimination: no text, then this machine's own id, then text that
// cannot be an id, and last another machine's id. The order matters, because a hand-set id equal
// to this machine's must match before its shape is judged.
ArrivalState arrival_state(const Workspace& workspace) {
  auto bytes = core::read_short_state_file(core::materialized_by_path(workspace.layout));
  if (!bytes) return ArrivalState::kHere;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The id is stored with a line end, so it is trimmed before comparing. Bytes that are not valid
  // UTF-8 are kept whole and fail the one-word test below.
  const std::string_view recorded =
      codec::is_valid_utf8(text) ? core::trim_unicode_space(text) : text;
  // A file holding only white space, such as two spaces and a line end, trims to nothing and
  // counts like an empty one.
  if (recorded.empty()) return ArrivalState::kHere;
  const auto mine = machine_id();
  if (mine && recorded == *mine) return ArrivalState::kHere;
  // Ids are minted in one shape, and one set by hand is one word of text: anything else was not
  // written as an id. It is told whatever this machine's own id is.
  const bool one_word =
      codec::is_valid_utf8(recorded) && std::ranges::none_of(recorded, [](char c) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would pass for
        // control characters; 0xc3 would read as -61, which is below 0x20. The cast keeps such ids
        // valid as one word.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == ' ';
      });
  // The shape is held against the recorded id only when this machine's own id is minted. With a
  // minted id here, a recorded `laptop` is damage; with the hand-set id `desk` here, the same
  // `laptop` is another machine.
  if (!one_word || (!minted_machine_id(recorded) && mine && minted_machine_id(*mine))) {
    return ArrivalState::kDamaged;
  }
  // Without an id of its own this machine has nothing to compare with, so a well-formed foreign id
  // does not block recording.
  if (!mine) return ArrivalState::kHere;
  return ArrivalState::kElsewhere;
}

bool copied_from_other_machine(const Workspace& workspace) {
  return arrival_state(workspace) != ArrivalState::kHere;
}

bool is_undescribed_message(std::string_view message) {
  const std::string_view trimmed = codec::trim_white_space(message);
  return trimmed.empty() || trimmed == kWorkingChangeText;
}

// A slot with no recorded version answers false, so a workspace with nothing to name passes both
// the merge guard and the signing step. A version whose description the graph cannot give counts
// as undescribed.
bool working_change_is_undescribed(const Workspace& workspace) {
  const auto version = slot_version(workspace);
  if (!version) return false;
  const auto description = workspace.engine.graph_description(*version);
  return !description || is_undescribed_message(*description);
}

CliError undescribed_parent_refusal() {
  return cli_error(std::string(kUndescribedParentRefusal), "undescribed_parent");
}

std::expected<void, CliError> require_described_parent(const Workspace& workspace) {
  if (working_change_is_undescribed(workspace))
    return std::unexpected(undescribed_parent_refusal());
  return {};
}

std::expected<WorkingTreeRead, CliError> read_working_tree_or_error(const Workspace& workspace) {
  auto read = read_working_tree(workspace.root);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

std::expected<SnapshotResult, CliError> snapshot_working_change(
    Workspace& workspace, std::string_view description, std::span<const std::string> demote,
    std::span<const std::string> overwrite_unseen) {
  // Comes before the capture, so a tree with files missing after a copy is refused before their
  // absence can be recorded as deletions.
  if (auto allowed = check_can_record(workspace); !allowed) return std::unexpected(allowed.error());
  // Files the stat cache vouches for are not read, and those it cannot vouch for are hashed one
  // at a time: the recording opens again only what it must seal, so a large tree is never held.
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(std::move(capture.error()));
  PathVisibilities paths = capture->visibilities;
  auto recorded = record_working_change(workspace, *capture, workspace.tip, description, demote,
                                        overwrite_unseen);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return SnapshotResult{*recorded, std::move(paths)};
}

std::expected<bool, CliError> drop_empty_working_change(Workspace& workspace,
                                                        const codec::Oid& version,
                                                        std::span<const codec::Oid> against) {
  // A reopened change supersedes its finalized version: an amendment that takes everything back
  // out is still the user's edit, and dropping it would leave the old version standing over a
  // tree that no longer holds its files.
  if (!workspace.engine.graph_predecessors(version).empty()) return false;
  // With a list, recording no files is not enough to be dropped: over a base that holds files,
  // such a version is their deletion and stays. For a base holding `a`, a version holding `a` and
  // `b` is kept, while one holding the same `a` is dropped.
  if (!against.empty()) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    const bool same = std::ranges::any_of(against, [&](const codec::Oid& other) {
      return core::graph_manifest_entry(view, version, other);
    });
    if (!same) return false;
  } else if (const auto manifest = workspace.engine.graph_manifest(version);
             manifest && !manifest->empty()) {
    return false;
  }
  // The position stays on the version the dropped one stood on. Without a tip it would follow
  // the first head, and with two heads that may be the other line: the disk would still show this
  // one, and the next recording would carry its files onto that other line.
  const std::optional<codec::Oid> stood_on = resolve_change(workspace, version);
  // The version stood on is resolved above, before this; from here on neither the heads nor the
  // slot name the dropped version.
  workspace.engine.remove_head(version);
  workspace.working_slot = WorkingSlot::none();
  StagedPositionFiles staged;
  if (stood_on) {
    const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
    // The tip is staged only where the default would not do. If the heads left are just the
    // version stood on, and there is no lane or tip, none is written. If they are X and then A,
    // and the dropped version stood on A, the tip is set to A.
    const bool first_head = !heads.empty() && heads.front() == *stood_on;
    if (!first_head || workspace.lane_id || workspace.tip) staged.tip = stood_on;
  }
  if (auto persisted = persist_position(workspace, ViewGuard::kWhenWritten, staged); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return true;
}

std::expected<SignResult, CliError> sign_working_change_step(Workspace& workspace,
                                                             const TreeCapture* capture,
                                                             const Allowances& allowances,
                                                             bool skip_capture) {
  // A repository with an identity finalizes only what it can sign: without its private key the
  // version would be recorded with no author and reported as signed.
  std::error_code pub_ec;
  // The error_code form does not throw; a lookup that fails counts as no public key. A repository
  // with neither key goes on, since it has no identity to sign with.
  if (!workspace.keypair && std::filesystem::exists(workspace.store_dir / "id.pub", pub_ec)) {
    return std::unexpected(cli_error("no identity keypair — run `varn keygen` to generate one"));
  }
  // Skipping the capture also tells the gates to judge the recorded version instead of files. The
  // consented paths they answer are passed on to the recording below.
  auto reseal = check_signing_gates(workspace, capture, allowances, skip_capture);
  if (!reseal) return std::unexpected(std::move(reseal.error()));
  // Taken before the recording and the signing change the slot, because the result compares the
  // signed version with this base at the end.
  const std::optional<codec::Oid> base = resolve_change(workspace, slot_version(workspace));

  if (!skip_capture) {
    // A name given earlier is carried over to the new recording. Without one the placeholder
    // stays, and the check for an undescribed change refuses it further down.
    std::string description(kWorkingChangeText);
    if (const auto version = slot_version(workspace)) {
      if (auto named = workspace.engine.graph_description(*version))
        description = std::move(*named);
    }
    auto recorded = record_working_change(workspace, *capture, workspace.tip, description,
                                          reseal_consent(allowances, *reseal));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // The base is resolved again because the recording has just set the slot. A change with no
    // base leaves the list empty, and then it is dropped only if it records no files.
    std::vector<codec::Oid> against;
    if (const auto now_base = resolve_change(workspace, slot_version(workspace))) {
      against.push_back(*now_base);
    }
    if (auto dropped = drop_empty_working_change(workspace, *recorded, against); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }

  // Asked after the drop on purpose: a capture that changed nothing has emptied the slot by now
  // and does not need a name, so it is not refused.
  if (working_change_is_undescribed(workspace)) {
    return std::unexpected(
        cli_error(refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kUndescribedWorkingChange})));
  }

  // Must be read before the next change is started, which moves the slot off kWorking; read later
  // it would be nullopt and the step would report nothing signed.
  const std::optional<codec::Oid> signed_version = slot_version(workspace);
  // With nothing recorded there is no tree to show: only the bookkeeping of a fresh change.
  const MaterializeMode mode =
      signed_version ? MaterializeMode::transition(std::nullopt) : MaterializeMode::nothing();
  if (auto started = start_new_working_change(workspace, mode); !started) {
    return std::unexpected(std::move(started.error()));
  }
  SignResult result;
  // Nothing was recorded, or the capture was dropped as unchanged. The fresh change has been
  // started all the same, and the result says not finalized.
  if (!signed_version) return result;
  result.finalized = true;
  result.version = *signed_version;
  // Without a base the map is empty, so each path of the signed version counts as first sealed.
  // With a base holding `a` and a signed version holding `a` and `b`, only `b` is listed.
  const codec::ManifestMap base_entries =
      base ? workspace.engine.graph_manifest_or_empty(*base) : codec::ManifestMap{};
  if (const auto manifest = workspace.engine.graph_manifest(*signed_version)) {
    for (const auto& [path, entry] : *manifest) {
      if (!base_entries.contains(path)) result.first_sealed.push_back(path);
    }
    result.seal_moves = seal_moves(workspace.engine, base_entries, *manifest);
  }
  return result;
}

}  // namespace varn::work
