#include "varn-work/history/history_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/graph/node_collections.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/history/heads_report.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/recording/carried_seals.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/sync/unpushed.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::Oid;

// A row reads the version's node in place: the counts come from the manifest's stored bytes, so
// a long history is listed without decoding (or copying) every version's tree.
LogRow make_log_row(const Workspace& workspace, const codec::ChangeNode& node) {
  const core::Engine& engine = workspace.engine;
  LogRow row;
  row.version = node.version_id;
  row.message = node.message;
  if (node.authored_at) row.authored_at = static_cast<std::int64_t>(*node.authored_at);
  for (const codec::Attestation& a :
       codec::attestations_for_subject(engine.attestations, node.version_id)) {
    row.attestations.push_back({a.signer, a.body});
  }
  row.parents = node.parents;
  const codec::ManifestCounts counts = node.manifest.counts();
  row.total = counts.entries;
  row.restricted = counts.restricted;
  row.embargoed = counts.embargoed;
  row.change = node.change_id;
  row.author_key = node.author_key;
  return row;
}

// Heads that stand for the same change count once; a head without a change id stands for itself.
std::size_t count_distinct_heads(const core::Engine& engine, const std::vector<Oid>& heads,
                                 const core::Liveness& liveness) {
  std::set<std::vector<std::uint8_t>> keys;
  for (const Oid& head : heads) {
    if (liveness.superseded.contains(head)) continue;
    if (const auto change = engine.graph_change_id(head)) {
      keys.emplace(change->bytes.begin(), change->bytes.end());
    } else {
      keys.emplace(head.bytes.begin(), head.bytes.end());
    }
  }
  return keys.size();
}

// Which versions a listing keeps as rows beyond being live: a selector's point and its ancestry,
// a revset's set, what a remote lacks, and the versions holding a path under any of its names.
// Asked of every version in an order that puts descendants before their ancestors, so the
// ancestry of a point is learnt on the way down instead of walked whole first, and a walk that
// stops early has not paid for the rest.
class RowScope {
 public:
  std::optional<Oid> point;
  std::optional<std::set<Oid>> chosen;
  std::optional<std::set<Oid>> unpushed;
  std::optional<std::set<std::string>> path_aliases;

  // Called for every version in turn, kept or not, so that the ancestry passes through versions
  // that are not listed (abandoned, superseded, the working one).
  bool within_ancestry(const codec::ChangeNode& node) {
    if (!point) return true;
    if (node.version_id != *point && !reached_.contains(node.version_id)) return false;
    reached_.insert(node.parents.begin(), node.parents.end());
    return true;
  }

  bool admits(const core::Engine& engine, const Oid& id) const {
    if (chosen && !chosen->contains(id)) return false;
    if (unpushed && !unpushed->contains(id)) return false;
    if (path_aliases) {
      return std::ranges::any_of(*path_aliases, [&](const std::string& alias) {
        return engine.graph_has_path(id, alias);
      });
    }
    return true;
  }

 private:
  std::set<Oid> reached_;
};

// How many rows each list is built with: all of them, or the count `-n` ships; a count of 0
// still builds one, so that an empty list is told from a cut one.
std::size_t rows_per_list(std::optional<std::uint64_t> limit) {
  if (!limit) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(*limit, 1, std::numeric_limits<std::size_t>::max()));
}

// The path and every earlier name a recorded move gave it, walking the history newest first so
// a chain of moves is followed back to its start.
std::set<std::string> listing_path_aliases(const core::Engine& engine, const std::string& path) {
  std::set<std::string> aliases{path};
  const std::vector<Oid> recording = engine.graph_versions_recording_moves();
  if (recording.empty()) return aliases;
  const std::vector<Oid> order = engine.graph_ids_topo();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!std::ranges::binary_search(recording, *it)) continue;
    for (const codec::RenamePair& move : engine.graph_path_pairs(*it)) {
      if (aliases.contains(move.to)) aliases.insert(move.from);
    }
  }
  return aliases;
}

// Under a path, the footer stays when the captured tree holds it under the name given.
void keep_footer_holding(HistoryListing& listing, const std::string& path) {
  if (!listing.working) return;
  const bool captured =
      std::ranges::any_of(listing.working->capture.entries,
                          [&path](const core::CapturedEntry& entry) { return entry.path == path; });
  if (!captured) listing.working.reset();
}

// A reason shown beside the listing, caged (it may name files from disk) and, when long (a path
// thousands of directories deep), cut in the middle so that its start and its end both show.
std::string listing_reason_text(std::string_view reason) {
  constexpr std::size_t kHalf = 160;
  if (reason.size() <= 2 * kHalf) return cage_control_chars(reason);
  std::size_t head = kHalf;
  while (head > 0 && (static_cast<unsigned char>(reason[head]) & 0xC0) == 0x80) --head;
  std::size_t tail = reason.size() - kHalf;
  while (tail < reason.size() && (static_cast<unsigned char>(reason[tail]) & 0xC0) == 0x80) ++tail;
  return cage_control_chars(reason.substr(0, head)) + "…" + cage_control_chars(reason.substr(tail));
}

}  // namespace

std::string message_subject(std::string_view message) {
  const std::size_t end = message.find('\n');
  std::string_view line = message.substr(0, end);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::expected<std::optional<WorkingFooter>, CliError> status_snapshot(Workspace& workspace,
                                                                      core::PreviewId want_id) {
  const WorkingSlot slot = workspace.working_slot;
  if (slot.kind == WorkingSlot::Kind::kNone) return std::optional<WorkingFooter>();
  const bool recorded = slot.kind == WorkingSlot::Kind::kWorking;
  const std::optional<Oid> recorded_version =
      recorded ? std::optional<Oid>(slot.version) : std::nullopt;

  WorkingFooter footer;
  footer.change = recorded ? workspace.engine.graph_change_id(slot.version)
                           : std::optional<codec::ChangeId>(slot.change);

  // Digests are all the footer and `status` compare; a file whose bytes they show is read again
  // from disk, so a tree captured without a trusted stat cache is never held whole.
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!capture) return std::unexpected(std::move(capture.error()));

  footer.description = std::string(kWorkingChangeText);
  if (recorded_version) {
    if (auto described = workspace.engine.graph_description(*recorded_version);
        described && !described->empty()) {
      footer.description = std::move(*described);
    }
  }

  const std::optional<Oid> head = resolve_change(workspace, recorded_version);
  bool same_tree = false;
  if (recorded_version) {
    const Oid tree_hash = capture_tree_hash(*capture, footer.description);
    const codec::Bytes stored = core::load_tree_hash(workspace.layout);
    same_tree = std::ranges::equal(stored, tree_hash.bytes);
  }
  // Shown as a recording would seal it: a head standing beside the change may seal some of its
  // paths more strictly than the disk's rules.
  std::vector<Oid> line;
  if (recorded_version) line.push_back(*recorded_version);
  if (head) line.push_back(*head);
  hold_capture_to_standing_rules(workspace, line, *capture);
  if (same_tree) {
    footer.version = *recorded_version;
    if (head) {
      const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
      footer.empty = core::graph_manifest_entry(view, *head, *recorded_version);
    } else {
      const auto manifest = workspace.engine.graph_manifest(*recorded_version);
      footer.empty = !manifest || manifest->empty();
    }
  } else {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    auto preview =
        core::graph_derive_version_paths(view, head, capture->entries, footer.description, want_id);
    if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
    footer.version = preview->id;
    footer.empty = preview->unchanged;
  }
  footer.capture = std::move(*capture);
  return std::optional<WorkingFooter>(std::move(footer));
}

namespace {

// The rows of a live history the scope admits, each list cut at `room` rows. A single list is
// read newest first and the walk stops once it is full; a forked history still asks of every
// version which heads reach it, and builds rows only where a list has room.
void list_rows(const Workspace& workspace, const core::Liveness& liveness, RowScope& scope,
               std::size_t room, HistoryListing& listing) {
  const core::Engine& engine = workspace.engine;
  const std::optional<Oid> recorded_working =
      workspace.working_slot.kind == WorkingSlot::Kind::kWorking
          ? std::optional<Oid>(workspace.working_slot.version)
          : std::nullopt;
  const std::vector<Oid> heads = repo_heads(workspace);
  const std::size_t distinct = count_distinct_heads(engine, heads, liveness);

  if (distinct <= 1) {
    // The order is the graph's, but a node is built only for the versions the walk reaches
    // before the list is full.
    const std::vector<Oid> versions = engine.graph_ids_topo();
    listing.rows.reserve(std::min(room, versions.size()));
    for (auto it = versions.rbegin(); it != versions.rend() && listing.rows.size() < room; ++it) {
      const codec::ChangeNode& node = *engine.graph_node(*it);
      const Oid& id = node.version_id;
      if (!scope.within_ancestry(node) || !liveness.is_live(id) || id == recorded_working ||
          !scope.admits(engine, id)) {
        continue;
      }
      listing.rows.push_back(make_log_row(workspace, node));
    }
    return;
  }

  const HeadsReport report = heads_report(engine);
  // The report's head positions, renumbered over the heads that are not superseded.
  std::vector<std::optional<std::size_t>> kept_position(report.heads.size());
  std::vector<Oid> kept;
  for (std::size_t i = 0; i < report.heads.size(); ++i) {
    if (liveness.superseded.contains(report.heads[i])) continue;
    kept_position[i] = kept.size();
    kept.push_back(report.heads[i]);
  }
  listing.sections.resize(kept.size());
  for (const VersionReach& reach : report.versions) {
    const codec::ChangeNode* node = engine.graph_node(reach.id);
    if (node == nullptr || !scope.within_ancestry(*node) || !liveness.is_live(reach.id) ||
        !scope.admits(engine, reach.id)) {
      continue;
    }
    std::vector<std::size_t> reached;
    for (const std::size_t position : reach.head_positions) {
      if (position < kept_position.size() && kept_position[position]) {
        reached.push_back(*kept_position[position]);
      }
    }
    std::vector<LogRow>& list = reached.empty()       ? listing.orphans
                                : reached.size() == 1 ? listing.sections[reached.front()]
                                                      : listing.shared;
    if (list.size() < room) list.push_back(make_log_row(workspace, *node));
  }
  listing.heads = std::move(kept);
}

}  // namespace

std::expected<HistoryListing, CliError> build_history_listing(Workspace& workspace) {
  return scope_history_listing(workspace, std::nullopt, std::nullopt, std::nullopt);
}

std::expected<HistoryListing, CliError> scope_history_listing(
    Workspace& workspace, const std::optional<std::string>& argument,
    const std::optional<std::string>& path, const UnpushedOption& unpushed,
    std::optional<std::uint64_t> limit, core::PreviewId want_id) {
  HistoryListing listing;
  // A selector or revset keeps the footer by its version, so it needs the id either way.
  auto working = status_snapshot(workspace, argument ? core::PreviewId::kAlways : want_id);
  if (working) {
    listing.working = std::move(*working);
  } else {
    listing.working_left_out = fmt::format(
        "warning: the working change is left out — the working tree could not be captured: {}",
        listing_reason_text(working.error().message));
  }

  auto liveness = live_version_marks(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  listing.divergent = liveness->divergent;

  RowScope scope;
  if (argument) {
    auto answer = resolve_one_change(workspace, *argument);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->point) {
      scope.point = *answer->point;
      if (listing.working && listing.working->version != *answer->point) listing.working.reset();
    } else {
      scope.chosen.emplace(answer->set.begin(), answer->set.end());
      if (listing.working && !scope.chosen->contains(listing.working->version)) {
        listing.working.reset();
      }
    }
  }

  if (unpushed) {
    auto probe = query_unpushed(workspace, *unpushed);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (probe->refusal != UnpushedProbe::Refusal::kAnswered) {
      return std::unexpected(unpushed_refusal(*probe));
    }
    scope.unpushed.emplace(probe->unpushed.begin(), probe->unpushed.end());
    // A push refuses an unsigned tip, so the working change is never among what a remote lacks.
    listing.working.reset();
  }

  if (path) {
    scope.path_aliases = listing_path_aliases(workspace.engine, *path);
    keep_footer_holding(listing, *path);
  }

  list_rows(workspace, *liveness, scope, rows_per_list(limit), listing);
  return listing;
}

std::vector<const LogRow*> collect_listing_rows(const HistoryListing& listing,
                                                std::optional<std::uint64_t> limit) {
  std::vector<const LogRow*> out;
  const auto take = [&](const std::vector<LogRow>& list) {
    std::size_t n = list.size();
    if (limit) n = static_cast<std::size_t>(std::min<std::uint64_t>(*limit, n));
    for (std::size_t i = 0; i < n; ++i) out.push_back(&list[i]);
  };
  take(listing.rows);
  if (listing.sectioned()) {
    take(listing.orphans);
    for (const std::vector<LogRow>& section : listing.sections) take(section);
    take(listing.shared);
  }
  return out;
}

}  // namespace varn::work
