#pragma once
// One received sync bundle into the position: applied to the engine, persisted, and the
// position's disk bookkeeping kept true (the pinned tip, the paths this disk never received,
// the paths whose disk bytes still show what stood before, and the shallow record). Every pass
// of a fetch, a bundle file's `apply` and the seek cache's bounded pass come through here; each
// call persists on its own, so a later failure leaves what earlier calls took in.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/sync/bundle_apply.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// How much history one fetch asked for.
struct DepthBound {
  enum Kind : std::uint32_t {
    kNone = 0,    // all of it
    kDepth = 1,   // `bound` generations from the tips (clone --depth)
    kDeepen = 2,  // `bound` generations past the shallow edge (fetch --deepen)
  };
  std::uint32_t kind = kNone;
  std::uint32_t bound = 0;
};

// `--deepen all`.
inline constexpr std::uint32_t kDeepenAll = 4294967295U;

// The shallow record's label when the bound that made the cut is no longer known.
inline constexpr std::string_view kShallowLabelForgotten = "a bound this store no longer records";

struct IngestReport {
  // One row per path, ordered by the path's bytes.
  core::MergeReport verdicts;
  // Incoming versions the bound left out that the position did not hold.
  std::uint64_t beyond_horizon = 0;
  // The ids of every version the bundle carried, in bundle order.
  std::vector<codec::Oid> carried;
  // The answer was left in memory for persist_staged.
  bool staged = false;
  // Set when the bundle was a targeted grant: the keys it filed or found held, and for each such
  // object the paths of the current tree that name it (none when no version held here does).
  std::optional<core::GrantApplied> grant;
  std::map<codec::Oid, std::vector<std::string>> grant_paths;
};

// Applies the bundle, persists the position, pins the tip a single-headed main position stood on
// when a divergent head arrives, records never-materialized and stale-disk paths, and rewrites
// the shallow record. Nothing of the working tree is written. Passes fold their rows together
// with merge_verdict_rows.
// `before_saving`, when given, runs once the bundle is applied in memory and before anything of
// it is saved; its failure ends the ingest with nothing saved.
using BeforeSaving = std::function<std::expected<void, CliError>(const IngestReport&)>;
// What a host was asked for, when the bytes are its answer rather than a bundle file: a host's
// answer must be a sync bundle, and carry no object beyond those asked and those its versions name.
struct HostAnswer {
  std::span<const codec::Oid> wanted;
  // An answer that brings objects alone (no version, no grant) may stay in memory, unsaved, for
  // the caller to persist with the passes after it (persist_staged): nothing of the position's
  // view or bookkeeping moves with it, and a run stopped before then asks for it again.
  bool may_stage = false;
};
std::expected<IngestReport, CliError> ingest_fetched(
    Workspace& workspace, codec::ByteView bytes, DepthBound bound,
    const BeforeSaving& before_saving = {}, const std::optional<HostAnswer>& host = std::nullopt);
// The same for an answer's body or a bundle file mapped from disk: the pages of what the apply has
// read go as it reads on, so a large answer refused for what it carries costs little memory.
using ReadPast = core::ReadPast;
std::expected<IngestReport, CliError> ingest_answer(
    Workspace& workspace, const net::AnswerBody& body, DepthBound bound,
    const BeforeSaving& before_saving = {}, const std::optional<HostAnswer>& host = std::nullopt);
std::expected<IngestReport, CliError> ingest_mapped(
    Workspace& workspace, codec::ByteView bytes, const ReadPast& read_past, DepthBound bound,
    const BeforeSaving& before_saving = {}, const std::optional<HostAnswer>& host = std::nullopt);
// Saves what staged ingests left in memory: the objects, their keys and the store-wide records.
std::expected<void, CliError> persist_staged(Workspace& workspace);

}  // namespace varn::work
