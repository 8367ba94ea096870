/*
 * Answers read-only questions about a recorded version. Tree reads settle on a version, release
 * due escrowed keys and then collect the readable rows; the pipeline inputs compare two such
 * reads, the version's and its first parent's. Tier queries go through the version's manifest
 * instead and never open file contents here. Both list-returning tier functions end in the same
 * walk, which reports a failure on one path without giving up the others.
 */
#include "varn-work/position/version_trees.hpp"

#include <algorithm>
#include <map>

#include "varn-codec/path_order.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/grant_cursors.hpp"
#include "varn-work/base/codec_cli_error.hpp"

namespace varn::work {

namespace {

// A given version is returned unchecked, so one the position lacks is left for the later read to
// deal with. The error arises only when there is no given version, working version, tip or head.
std::expected<codec::Oid, CliError> pick_tree_version(const Workspace& workspace,
                                                      const std::optional<codec::Oid>& given) {
  if (given) return *given;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return workspace.working_slot.version;
  }
  if (workspace.tip) return *workspace.tip;
  const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
  if (!heads.empty()) return heads.front();
  return std::unexpected(cli_error("nothing to read yet (no changes recorded)"));
}

std::string slash_path(std::string path) {
  std::ranges::replace(path, '\\', '/');
  return path;
}

}  // namespace

std::expected<TreeRead, CliError> read_tree_at_version(Workspace& workspace,
                                                       const std::optional<codec::Oid>& version) {
  auto picked = pick_tree_version(workspace, version);
  if (!picked) return std::unexpected(std::move(picked.error()));
  // Flushing comes before the manifest read so that the view includes keys whose embargo has
  // passed by the workspace's clock.
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto read = core::manifest_status_rows_fwd(view, *picked);
  if (!read) return std::unexpected(codec_text_error(read.error()));
  return TreeRead{std::move(read->rows), read->withheld};
}

// Both sides hold readable rows only. A path readable on one side alone therefore counts as
// changed, and one withheld on both is not listed.
std::expected<PipelineInputs, CliError> pipeline_run_inputs(Workspace& workspace,
                                                            const codec::Oid& version) {
  PipelineInputs inputs;
  inputs.description = workspace.engine.graph_description(version);
  auto read = read_tree_at_version(workspace, version);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::string> changed;
  const std::vector<codec::Oid> parents = workspace.engine.graph_parents(version);
  if (parents.empty()) {
    for (const auto& [path, _] : read->rows) changed.push_back(path);
  } else {
    // Only the first parent is compared, so for a merge, changes against the other parents do not
    // show.
    auto parent = read_tree_at_version(workspace, parents.front());
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Keys and values point into the parent's rows, which must stay alive and unmodified while
    // this map is used.
    std::map<std::string_view, const codec::Bytes*, codec::PathLess> before;
    for (const auto& [path, bytes] : parent->rows) before.emplace(path, &bytes);
    for (const auto& [path, bytes] : read->rows) {
      auto held = before.find(path);
      const bool same = held != before.end() && *held->second == bytes;
      // Every path met in the version is struck off, changed or not, so what remains afterwards is
      // exactly the removed paths. With a parent of keep, edit and gone and a version of keep and
      // edit, only gone remains.
      if (held != before.end()) before.erase(held);
      if (!same) changed.push_back(path);
    }
    for (const auto& [path, _] : before) changed.emplace_back(path);
  }
  // Separators change only after the comparison, which needs the recorded spellings. Sorting must
  // follow, since the replacement can alter the order and make two paths equal: "a\b" and "a/b"
  // become one entry once the duplicates are erased.
  for (std::string& path : changed) path = slash_path(std::move(path));
  std::ranges::sort(changed);
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  inputs.changed = std::move(changed);
  return inputs;
}

// The returned error concerns the manifest alone and comes before the first call to `take`. After
// that, each failure travels inside the record for its path.
std::expected<void, CliError> each_path_tier(const Workspace& workspace, const codec::Oid& version,
                                             std::span<const std::string> paths,
                                             const std::function<void(TierRecord)>& take) {
  auto manifest = version_manifest(workspace, version);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  for (const std::string& path : paths) {
    const auto address = manifest->lookup(path);
    // A path the version does not record gets no record at all, so results cannot be matched to
    // the request by index.
    if (!address) continue;
    auto visibility = core::object_visibility(workspace.engine, *address);
    if (!visibility) {
      take({path, std::unexpected(std::move(visibility.error()))});
      continue;
    }
    auto published = core::object_is_published(workspace.engine, *address);
    if (!published) {
      take({path, std::unexpected(std::move(published.error()))});
      continue;
    }
    take({path, std::pair{std::move(*visibility), *published}});
  }
  return {};
}

std::expected<std::vector<TierRecord>, CliError> path_tiers_at_version(
    const Workspace& workspace, const codec::Oid& version, std::span<const std::string> paths) {
  std::vector<TierRecord> records;
  // The callback runs during this call only, which makes capturing the local vector by reference
  // sound.
  auto walked = each_path_tier(workspace, version, paths,
                               [&](TierRecord record) { records.push_back(std::move(record)); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return records;
}

std::expected<std::vector<TierRecord>, CliError> path_tiers_at_version(
    const Workspace& workspace, const codec::Oid& version, const PathVisibilities& paths) {
  // Only the paths are passed on; the visibilities paired with them are ignored in favour of what
  // the version records.
  std::vector<std::string> named;
  named.reserve(paths.size());
  for (const auto& [path, _] : paths) named.push_back(path);
  return path_tiers_at_version(workspace, version, named);
}

std::optional<std::string> grant_cursor_for_remote(const Workspace& workspace, std::string_view url,
                                                   const codec::PublicKey& key) {
  auto cursor = core::lookup_grant_cursor(workspace.layout, url, key);
  if (!cursor) return std::nullopt;
  return std::string(cursor->begin(), cursor->end());
}

}  // namespace varn::work
