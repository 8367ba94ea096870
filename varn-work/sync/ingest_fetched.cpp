#include "varn-work/sync/ingest_fetched.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/bundle_apply.hpp"
#include "varn-work/tree/tree_read.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

// The working change's version, when the slot holds one.
std::optional<codec::Oid> slot_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

std::string_view shallow_label(const Workspace& workspace, DepthBound bound,
                               std::optional<core::ShallowState>& existing) {
  if (bound.kind == DepthBound::kDepth) return "clone --depth";
  if (bound.kind == DepthBound::kDeepen) return "fetch --deepen";
  existing = core::load_shallow(workspace.layout);
  // A record that lost its label no longer says which bound made the cut.
  if (existing && !existing->asked.empty()) return existing->asked;
  return kShallowLabelForgotten;
}

// The verdict paths that none of the versions the position stood on holds and that nothing
// stands at on disk: they arrived without ever being written here.
std::expected<void, CliError> record_never_materialized(Workspace& workspace,
                                                        const core::MergeReport& verdicts,
                                                        const std::vector<codec::Oid>& before) {
  std::vector<codec::ManifestMap> manifests;
  manifests.reserve(before.size());
  for (const codec::Oid& version : before) {
    manifests.push_back(workspace.engine.graph_manifest_or_empty(version));
  }
  core::PathSet arrived;
  for (const auto& [path, row] : verdicts) {
    bool held = false;
    for (const codec::ManifestMap& manifest : manifests) held = held || manifest.contains(path);
    if (held) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(workspace.root / fs::path(path), ec);
    if (fs::exists(status)) continue;
    arrived.insert(path);
  }
  if (arrived.empty()) return {};
  auto recorded = read_never_materialized(workspace);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  recorded->insert(arrived.begin(), arrived.end());
  if (auto saved = core::save_never_materialized(workspace.layout, *recorded); !saved) {
    return std::unexpected(
        cli_error(fmt::format("record never-materialized paths: {}", saved.error().message())));
  }
  workspace.engine.never_materialized_paths = std::move(*recorded);
  return {};
}

}  // namespace

std::expected<IngestReport, CliError> ingest_fetched(Workspace& workspace, codec::ByteView bytes,
                                                     DepthBound bound,
                                                     const BeforeSaving& before_saving,
                                                     const std::optional<HostAnswer>& host) {
  return ingest_mapped(workspace, bytes, {}, bound, before_saving, host);
}

std::expected<IngestReport, CliError> ingest_answer(Workspace& workspace,
                                                    const net::AnswerBody& body, DepthBound bound,
                                                    const BeforeSaving& before_saving,
                                                    const std::optional<HostAnswer>& host) {
  return ingest_mapped(
      workspace, body.view(), [&body](codec::ByteView part) { body.release(part); }, bound,
      before_saving, host);
}

std::expected<IngestReport, CliError> ingest_mapped(Workspace& workspace, codec::ByteView bytes,
                                                    const ReadPast& read_past, DepthBound bound,
                                                    const BeforeSaving& before_saving,
                                                    const std::optional<HostAnswer>& host) {
  const std::vector<codec::Oid> heads_before = repo_heads(workspace);
  const std::optional<codec::Oid> working = slot_version(workspace);
  std::optional<codec::Oid> watched;
  // What the disk may show is remembered whatever the number of heads: a pass that lands while
  // two or more stand (a fresh position's second answer, while others push) brings paths no
  // version ever wrote here, and without their record as never written, their absence would read
  // as the user's deletions.
  std::vector<codec::Oid> before;
  const std::optional<codec::Oid> stands_on = resolve_change(workspace, working);
  if (heads_before.size() <= 1 && !workspace.tip && workspace.dock == "main") watched = stands_on;
  if (working) before.push_back(*working);
  if (stands_on) before.push_back(*stands_on);

  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error(codec::codec_error_display(abandoned.error())));
  core::ApplyOptions options;
  options.now = workspace.now;
  options.abandoned = std::move(*abandoned);
  options.horizon = static_cast<core::HorizonMode>(bound.kind);
  options.depth = bound.bound;
  std::optional<core::FetchAnswer> answer;
  if (host) answer.emplace().asked.insert(host->wanted.begin(), host->wanted.end());
  auto applied = core::apply_bundle(workspace.engine, bytes, options, answer, read_past);
  if (!applied) return std::unexpected(cli_error(codec::codec_error_display(applied.error())));
  IngestReport report;
  report.verdicts = std::move(applied->reconciled);
  report.beyond_horizon = applied->beyond_horizon;
  report.carried = std::move(applied->carried);
  if (applied->grant) {
    workspace.engine.check_graph();
    const codec::ManifestMap tree = core::path_visibility_map(workspace.engine.change_graph(),
                                                              workspace.engine.graph_topo_order());
    for (const auto& [path, entry] : tree) {
      const bool granted =
          std::ranges::find(applied->grant->filed, entry.address) != applied->grant->filed.end() ||
          std::ranges::find(applied->grant->held, entry.address) != applied->grant->held.end();
      if (granted) report.grant_paths[entry.address].push_back(path);
    }
    report.grant = std::move(applied->grant);
  }
  if (before_saving) {
    if (auto ready = before_saving(report); !ready)
      return std::unexpected(std::move(ready.error()));
  }
  // Objects alone move no head and name no path, so there is no bookkeeping to keep and the
  // shallow width stands.
  if (host && host->may_stage && applied->inserted == 0 && !report.grant &&
      repo_heads(workspace) == heads_before) {
    report.staged = true;
    return report;
  }

  // What the new heads owe the disk goes on record before the heads themselves: a run killed in
  // between then leaves a position whose unwritten files read as never written, rather than as
  // files the user deleted, which the next capture would sign away. Each record names only
  // versions and paths the store already holds or this ingest brings, so one left by a run that
  // never kept its heads is retired by the next capture or surface.
  const std::vector<codec::Oid> heads_after = repo_heads(workspace);
  // The position keeps standing where it stood, so the working tree keeps its meaning; a tip
  // that did not reach the disk would leave it following a head the disk does not show. The tip
  // names a version already kept, so it may land first.
  if (watched && heads_after.size() >= 2) {
    if (auto saved = core::save_tip(workspace.layout, watched); !saved) {
      return std::unexpected(
          cli_error(fmt::format("pin the position's tip: {}", saved.error().message())));
    }
    workspace.tip = watched;
  }

  if (auto recorded = record_never_materialized(workspace, report.verdicts, before); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  if (heads_before.size() <= 1 && !before.empty() && heads_after.size() == 1 &&
      heads_after.front() != before.front()) {
    if (auto recorded = record_stale_disk_between(workspace, before.front(), heads_after.front());
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }

  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }

  const std::uint64_t width = workspace.engine.graph_absent_parents().size();
  std::optional<core::ShallowState> existing;
  const std::string label(shallow_label(workspace, bound, existing));
  if (auto saved = core::save_shallow(workspace.layout, width, label); !saved) {
    return std::unexpected(
        cli_error(fmt::format("recording the shallow width: {}", saved.error().message())));
  }
  core::set_shallow_missing_parents(width);
  return report;
}

std::expected<void, CliError> persist_staged(Workspace& workspace) {
  return persist_position(workspace);
}

}  // namespace varn::work
