#pragma once
// The sync/ folder: the seams of sync (the sync services, remote resolution, unpushed changes
// and unpushable heads, retention, grant delivery, re-grant waves, mirror objects, the git
// mirror's state). It includes position/, recording/, compare/, workspace/, policy/ and the
// folders below them.
//
// What the synchronisation verbs run on an open handle: bringing fetched work into the working
// position for `pull`, and the two push builders run against the handle's engine with their
// failures turned into command-line errors. The fetch and the builders themselves belong to the
// synchronisation client; they are handed in, so the handle's side stays in one place.

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// `Fetched` is the fetch's own result; it carries its per-path report as `report`.
template <class Fetched>
struct PullResult {
  Fetched fetched;
  // The fetch's report with the head fold's merged in: a path in both keeps the higher kind.
  core::MergeReport report;
  // The working tree as recorded before the move, kept only while two or more heads stand.
  std::optional<MoveSnapshot> snapshot;
  // The heads the fold left standing because this identity cannot read what merging them needs.
  std::vector<HeldHead> held;
};

// Takes into the handle the keys other runs filed in this position's key files since it was
// opened, read under the store lock: two runs fetching at once share the objects each one files,
// so the run that writes the tree may hold an object whose key only the other one received.
// Keys this handle holds stay as they are; a burned address takes none. Nothing is read while
// custody is locked, since nothing could be opened with it.
std::expected<void, CliError> take_keys_filed_elsewhere(Workspace& workspace);

// The two halves of pull_into_working around the fetch.
// Unless no_capture: the working tree's uncaptured edits are recorded before anything arrives.
std::expected<std::optional<MoveSnapshot>, CliError> pull_snapshot_before_fetch(
    Workspace& workspace, bool no_capture);
// Unless no_fold: the keys filed elsewhere are taken in, then the heads are folded (no requested
// head), the fold's verdicts merged into `report` and the heads it left standing put in `held`.
// Then a snapshot is dropped unless two or more heads still stand.
std::expected<void, CliError> pull_fold_after_fetch(Workspace& workspace, bool no_fold,
                                                    core::MergeReport& report,
                                                    std::optional<MoveSnapshot>& snapshot,
                                                    std::vector<HeldHead>& held);

// Fetches with `fetch(workspace)` (an `std::expected<Fetched, CliError>`) and brings what arrived
// into the working position. A fetch refusal is returned; a fold refusal is returned without
// undoing the fetch, whose objects and changes stay in the store.
template <class Fetch>
auto pull_into_working(Workspace& workspace, bool no_capture, bool no_fold, Fetch&& fetch)
    -> std::expected<PullResult<typename std::invoke_result_t<Fetch&, Workspace&>::value_type>,
                     CliError> {
  using Fetched = typename std::invoke_result_t<Fetch&, Workspace&>::value_type;
  auto snapshot = pull_snapshot_before_fetch(workspace, no_capture);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto fetched = std::invoke(fetch, workspace);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  PullResult<Fetched> result{std::move(*fetched), {}, std::move(*snapshot), {}};
  result.report = result.fetched.report;
  if (auto folded =
          pull_fold_after_fetch(workspace, no_fold, result.report, result.snapshot, result.held);
      !folded) {
    return std::unexpected(std::move(folded.error()));
  }
  return result;
}
// Neither the capture nor the fold when no_surface.
template <class Fetch>
auto pull_into_working(Workspace& workspace, bool no_surface, Fetch&& fetch) {
  return pull_into_working(workspace, no_surface, no_surface, std::forward<Fetch>(fetch));
}

// Runs an engine builder (`build(engine, args...)` answering a `codec::CodecResult`) on the
// handle's engine; a codec error becomes the command-line error of its kind.
template <class Build, class... Args>
auto run_engine_builder(Workspace& workspace, Build&& build, Args&&... args)
    -> std::expected<typename std::invoke_result_t<Build, core::Engine&, Args...>::value_type,
                     CliError> {
  auto built =
      std::invoke(std::forward<Build>(build), workspace.engine, std::forward<Args>(args)...);
  if (!built) return std::unexpected(cli_error_from_codec(built.error()));
  return std::move(*built);
}

// The push payload builder on the handle's engine.
template <class Build, class... Args>
auto push_payload_for_handle(Workspace& workspace, Build&& build, Args&&... args) {
  return run_engine_builder(workspace, std::forward<Build>(build), std::forward<Args>(args)...);
}

// The head bundle builder on the handle's engine.
template <class Build, class... Args>
auto bundle_for_push(Workspace& workspace, Build&& build, Args&&... args) {
  return run_engine_builder(workspace, std::forward<Build>(build), std::forward<Args>(args)...);
}

}  // namespace varn::work
