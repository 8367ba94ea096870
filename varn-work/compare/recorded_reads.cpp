/*
 * Reads recorded content for single paths and for whole comparisons. read_file_at_version picks a
 * version and builds a one-entry side, while version_diff walks the changed paths of two ready
 * sides; both go through read_side_path with a set of burned addresses, so they share one
 * judgement of a path. entry_key_lookup stands apart: it asks the store directly and folds the
 * reasons for withheld content into an empty answer.
 */
#include "varn-work/compare/recorded_reads.hpp"

#include <set>
#include <utility>
#include <vector>

#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/text/path_compare.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The exclusion set of a comparison side: a version's burned addresses, nothing otherwise.
std::set<codec::Oid> side_exclusions(const Workspace& workspace, const TreeSide& side) {
  // A working copy gets the empty set even when it carries a version.
  if (!side.version || side.is_working_copy) return {};
  return burned_addresses(workspace, *side.version);
}

std::optional<codec::Visibility> side_visibility(const TreeSide& side, std::string_view path) {
  const auto found = side.entries.find(path);
  if (found == side.entries.end()) return std::nullopt;
  return found->second.visibility;
}

}  // namespace

std::expected<codec::Oid, CliError> readable_version(const Workspace& workspace) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return workspace.working_slot.version;
  }
  if (workspace.tip) return *workspace.tip;
  // The heads are asked for only when neither the working slot nor the tip answers; with several
  // heads, the order repo_heads gives decides.
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (!heads.empty()) return heads.front();
  return std::unexpected(cli_error("nothing to read yet (no changes recorded)"));
}
std::expected<codec::Oid, CliError> version_or_working(
    const Workspace& workspace, const std::optional<codec::Oid>& explicit_version) {
  if (explicit_version) return *explicit_version;
  return readable_version(workspace);
}

std::set<codec::Oid> burned_addresses(const Workspace& workspace, const codec::Oid& version) {
  std::set<codec::Oid> out;
  // Only the address of each pair is kept, so entries that share one address become a single
  // member.
  for (auto& [_, address] : core::burned_manifest_entries(workspace.engine, version)) {
    out.insert(address);
  }
  return out;
}

std::expected<RecordedRead, CliError> read_file_at_version(Workspace& workspace,
                                                           const std::optional<codec::Oid>& version,
                                                           std::string_view path) {
  codec::Oid at;
  if (version) {
    at = *version;
  } else {
    auto chosen = readable_version(workspace);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    at = *chosen;
  }
  // The version's side narrowed to the one path: what the whole side would say of it, without
  // opening every other object the version records.
  TreeSide side;
  side.version = at;
  const std::optional<codec::ManifestEntry> entry = workspace.engine.graph_path_entry(at, path);
  // A path with no entry ends here, before escrow is flushed or the burned addresses are gathered.
  if (!entry) return RecordedRead{at, std::nullopt, DeltaSide::absent()};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // The path is listed as readable only when the view allows it, but the entry is added either
  // way, so read_side_path also judges content that cannot be read.
  if (core::readable_now(view, entry->address, workspace.identity_name)) {
    side.readable.insert(std::string(path));
  }
  side.entries.emplace(std::string(path), *entry);
  const std::set<codec::Oid> excluded = burned_addresses(workspace, at);
  auto read = read_side_path(workspace, side, &excluded, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return RecordedRead{at, entry->visibility, std::move(*read)};
}

std::expected<Delta, CliError> version_diff(Workspace& workspace,
                                            const TreeComparison& comparison) {
  // Worked out once per side, since the loop needs the same set for each row.
  const std::set<codec::Oid> left_excluded = side_exclusions(workspace, comparison.left);
  const std::set<codec::Oid> right_excluded = side_exclusions(workspace, comparison.right);
  Delta delta;
  for (DiffRow& row : tree_diff_paths(workspace, comparison)) {
    // A moved path is looked up on the left under its old name. This copy also stays valid when
    // row is moved into the finished entry below.
    const std::string left_path = row.old_path.value_or(row.path);
    auto left = read_side_path(workspace, comparison.left, &left_excluded, left_path);
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = read_side_path(workspace, comparison.right, &right_excluded, row.path);
    if (!right) return std::unexpected(std::move(right.error()));
    std::optional<codec::Visibility> left_visibility = side_visibility(comparison.left, left_path);
    delta.rows.push_back(file_diff_entry(std::move(row), std::move(*left), std::move(*right),
                                         std::move(left_visibility), workspace.now));
  }
  delta.tally = disclosure_tally(delta.rows);
  return delta;
}

std::expected<std::optional<codec::Bytes>, CliError> entry_key_lookup(const core::ReadView& view,
                                                                      std::string_view identity,
                                                                      const codec::Oid& address) {
  if (const core::GrantAuditRow* row =
          core::grant_record_get(view.engine.grants, address, identity)) {
    // An expiry equal to the view's time already counts as expired: with expires_at 100 and now
    // 100 the answer is none, without reading the content. A grant with no expiry skips this test.
    if (row->expires_at && *row->expires_at <= view.now) return std::optional<codec::Bytes>();
  }
  auto content = core::read_content(view, address, identity);
  if (content) return std::optional<codec::Bytes>(std::move(*content));
  // A body this store does not hold (a burn, a loss, a body-less cache) reads as no body: the
  // question is about what the reader can see, and the path is counted, not fatal.
  if (content.error().kind() == codec::CodecErrorKind::NotFound ||
      core::withheld_from_identity(view.engine, address, content.error())) {
    return std::optional<codec::Bytes>();
  }
  // What is left is neither a missing body nor withheld content, so it reaches the caller as an
  // error instead of passing for content the reader cannot see.
  return std::unexpected(cli_error_from_codec(content.error()));
}

}  // namespace varn::work
