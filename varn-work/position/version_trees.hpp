#pragma once
// The position/ folder: what verbs read of recorded versions and what moves the working copy
// between them (selectors and change arguments, materializing a position, undo, cleaning, the
// staging sweep). It includes recording/, compare/, workspace/ and the folders below them.
//
// Reading a recorded version for verbs outside the working tree proper: its readable files, what
// a pipeline step is told about it, the tier each named path records, and the grant-collection
// cursor kept for a remote. Nothing here writes to the position or the working tree.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

struct TreeRead {
  std::vector<std::pair<std::string, codec::Bytes>> rows;  // readable paths, path order
  std::uint64_t unreadable = 0;                            // paths this identity cannot read
};

// The readable files of the version, else of the working version, the tip or the first head.
// "nothing to read yet (no changes recorded)" when there is none.
std::expected<TreeRead, CliError> read_tree_at_version(Workspace& workspace,
                                                       const std::optional<codec::Oid>& version);

struct PipelineInputs {
  std::vector<std::string> changed;  // '/' separators, sorted, each once
  std::optional<std::string> description;
};
// The paths the version changed against its first parent (added, modified or removed; every
// readable path without a parent), and its description.
std::expected<PipelineInputs, CliError> pipeline_run_inputs(Workspace& workspace,
                                                            const codec::Oid& version);

// The tier a version records for one path, and whether its object is published; or the error met
// reading them.
struct TierRecord {
  std::string path;
  std::expected<std::pair<codec::Visibility, bool>, codec::CodecError> tier;
};
// For each named path the version records, in the order given. "cannot read the tiers of change
// {}: this position does not hold it" (8 hex digits) for a version the position lacks.
std::expected<std::vector<TierRecord>, CliError> path_tiers_at_version(
    const Workspace& workspace, const codec::Oid& version, std::span<const std::string> paths);
// The same, each record handed to `take` as it is read instead of held.
std::expected<void, CliError> each_path_tier(const Workspace& workspace, const codec::Oid& version,
                                             std::span<const std::string> paths,
                                             const std::function<void(TierRecord)>& take);
// The same for path records (as `new` holds them).
std::expected<std::vector<TierRecord>, CliError> path_tiers_at_version(
    const Workspace& workspace, const codec::Oid& version, const PathVisibilities& paths);

// The cursor kept for the remote (any spelling of its URL) and the key; none when there is none or
// the file cannot be read.
std::optional<std::string> grant_cursor_for_remote(const Workspace& workspace, std::string_view url,
                                                   const codec::PublicKey& key);

}  // namespace varn::work
