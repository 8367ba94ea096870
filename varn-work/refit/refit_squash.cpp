#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/absorb_hunks.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/refit/refit_snapshot.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/text/textdiff.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// --- squash ------------------------------------------------------------------------------------

std::expected<RefitOutcome, CliError> execute_squash(RefitRun& run, SquashPlan plan) {
  Workspace& workspace = run.workspace();
  auto target = rewrite_version(workspace, plan.target, std::move(plan.parents),
                                std::move(plan.manifest), std::move(plan.message));
  if (!target) return std::unexpected(std::move(target.error()));

  std::vector<Rewrite> rewrites;
  rewrites.push_back(
      Rewrite{workspace.engine.graph_change_id(*target), false, plan.target, *target});
  codec::Oid base = *target;
  // From the target's child upwards, each onto the one rebuilt before it.
  for (auto d = plan.descendants.rbegin(); d != plan.descendants.rend(); ++d) {
    codec::ManifestMap manifest = workspace.engine.graph_manifest_or_empty(*d);
    apply_path_delta(manifest, plan.delta);
    std::string message = workspace.engine.graph_description(*d).value_or("");
    auto carried = rewrite_version(workspace, *d, {base}, std::move(manifest), std::move(message));
    if (!carried) return std::unexpected(std::move(carried.error()));
    rewrites.push_back(Rewrite{workspace.engine.graph_change_id(*carried), true, *d, *carried});
    base = *carried;
  }

  (void)workspace.engine.try_remove_head(plan.source);
  run.settle_on_version(base);
  if (auto persisted = run.persist(
          "squash", fmt::format("squash {} into {} ({} re-anchored)", oid_hex8(plan.source),
                                oid_hex8(*target), plan.descendants.size()));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return SquashOutcome{{}, std::move(rewrites), *target};
}

// --- absorb ------------------------------------------------------------------------------------

namespace {

// One ancestor's rebuilt tree: its chain index and the manifest it gets.
struct AbsorbRebuilt {
  std::size_t index = 0;
  codec::ManifestMap manifest;
};

// The tree chain[index] gets: each path's hunks owned at that index or deeper applied to its
// text there. A text this identity cannot open keeps its entry; a text the hunks no longer fit
// ends the refit; what the new entries record passes the visibility gate before anything is
// minted.
std::expected<codec::ManifestMap, CliError> absorb_rebuild_tree(RefitRun& run,
                                                                const AbsorbPlan& plan,
                                                                std::size_t index) {
  Workspace& workspace = run.workspace();
  codec::ManifestMap manifest = workspace.engine.graph_manifest_or_empty(plan.chain[index]);
  codec::ManifestMap written;
  for (const auto& [path, set] : plan.hunks) {
    auto held = manifest.find(path);
    if (held == manifest.end()) continue;
    const codec::ManifestEntry entry = held->second;
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    auto bytes = core::read_content(view, entry.address, workspace.engine.identity_text());
    if (!bytes) continue;
    auto text = carry_hunks(set, index, *bytes);
    if (!text) {
      if (text.error() == CarryMiss::kNothingQualifies) continue;
      // The planner carried every hunk into these very texts; one that no longer fits would be
      // reported absorbed while its owner never received it.
      return std::unexpected(cli_error(
          fmt::format("absorb cannot place the hunks of {} in {}: its text there is not the one "
                      "they were cut against — nothing was written",
                      cage_control_chars(path), oid_hex8(plan.chain[index]))));
    }
    auto published = core::object_is_published(workspace.engine, entry.address);
    if (!published) return std::unexpected(cli_error_from_codec(published.error()));
    auto address = core::store_file_content(workspace.engine, codec::as_bytes(*text),
                                            entry.visibility, *published);
    if (!address) return std::unexpected(cli_error_from_codec(address.error()));
    const codec::ManifestEntry rebuilt{*address, entry.visibility};
    written.insert_or_assign(path, rebuilt);
    held->second = rebuilt;
  }
  if (!written.empty()) {
    if (auto fault = refit_fault_point(RefitStep::kGate)) return std::unexpected(std::move(*fault));
    if (auto passed = snapshot_for_refit(workspace, written, run.allowances()); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
  }
  return manifest;
}

// After the persist: the working tree, never touched, is captured again as the working change,
// so it holds exactly the hunks that stayed; a capture equal to the new parent held nothing and
// leaves only a fresh change. Failures here come after the persist and are reported once the
// operation is recorded.
std::expected<void, CliError> absorb_recapture(RefitRun& run, const std::string& message,
                                               const codec::Oid& top) {
  Workspace& workspace = run.workspace();
  if (auto fault = refit_fault_point(RefitStep::kRecapture)) {
    return std::unexpected(std::move(*fault));
  }
  // Recorded over the new top by name: a tip that failed to reach its file must not send the
  // capture back onto the old line.
  if (auto allowed = check_can_record(workspace); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto read = read_working_tree_or_error(workspace);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto captured = record_working_change(workspace, std::move(*read), top, message, {});
      !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return {};
  const codec::Oid recaptured = workspace.working_slot.version;
  const std::optional<codec::ManifestMap> held = workspace.engine.graph_manifest(recaptured);
  if (!held) return {};
  if (!manifest_delta(workspace.engine.graph_manifest_or_empty(top), *held).empty()) return {};
  (void)workspace.engine.try_remove_head(recaptured);
  run.settle_on_version(top);
  return run.persist_again();
}

}  // namespace

std::expected<RefitOutcome, CliError> execute_absorb(RefitRun& run, AbsorbPlan plan) {
  if (plan.start == 0 || plan.start >= plan.chain.size()) {
    varn::invariant_broken("the span rebuilt at least chain[1]");
  }
  Workspace& workspace = run.workspace();

  std::vector<AbsorbRebuilt> rebuilt;
  for (std::size_t k = plan.start; k >= 1; --k) {
    auto manifest = absorb_rebuild_tree(run, plan, k);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    rebuilt.push_back(AbsorbRebuilt{k, std::move(*manifest)});
  }

  const std::vector<codec::Oid> below = workspace.engine.graph_parents(plan.chain[plan.start]);
  std::optional<codec::Oid> base;
  if (!below.empty()) base = below.front();
  std::vector<Rewrite> rewrites;
  std::size_t carried = 0;
  for (AbsorbRebuilt& step : rebuilt) {
    const codec::Oid& old = plan.chain[step.index];
    std::vector<codec::Oid> parents;
    if (base) parents.push_back(*base);
    auto minted = rewrite_version(workspace, old, std::move(parents), std::move(step.manifest),
                                  workspace.engine.graph_description(old).value_or(""));
    if (!minted) return std::unexpected(std::move(minted.error()));
    const bool re_anchored = !plan.targets.contains(step.index);
    if (re_anchored) ++carried;
    rewrites.push_back(
        Rewrite{workspace.engine.graph_change_id(*minted), re_anchored, old, *minted});
    base = *minted;
  }

  const std::string message = workspace.engine.graph_description(plan.working).value_or("");
  (void)workspace.engine.try_remove_head(plan.working);
  run.settle_on_version(*base);
  if (auto persisted = run.persist(
          "absorb", fmt::format("absorb {} hunk(s) into {} ancestor(s) ({} re-anchored)",
                                plan.absorbed.size(), plan.targets.size(), carried));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  if (auto settled = absorb_recapture(run, message, *base); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  return AbsorbOutcome{std::move(plan.absorbed), std::move(plan.stayed), std::move(rewrites)};
}

std::expected<RefitOutcome, CliError> execute_absorb_stay(RefitRun& run, AbsorbStayPlan plan) {
  run.record_only("absorb", "absorb: no hunk had a clear ancestor");
  return AbsorbOutcome{{}, std::move(plan.stayed), {}};
}

}  // namespace varn::work
