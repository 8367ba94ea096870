/*
 * Builds the two sides that a tree comparison works on, and turns its result into difference rows.
 * A side maps paths to an address and a visibility and lists which paths are readable; it comes
 * from working entries, a capture or a recorded version. Entry-built sides hold their bytes, while
 * a capture-built one holds digests and leaves the bytes to be fetched on demand. The finished
 * comparison then yields rows, and each gets its published flag from the side it reports.
 */
#include "varn-work/compare/tree_diff.hpp"

#include <utility>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

TreeSide empty_working_copy() {
  TreeSide side;
  side.is_working_copy = true;
  return side;
}

// The digest and both path copies must be taken before the last statement moves the path and bytes
// away. A repeated path replaces the earlier one: entries f="1" then f="2" leave the digest and
// bytes of "2".
void add_working_file(TreeSide& side, std::string path, codec::Bytes bytes,
                      const codec::Visibility& visibility) {
  side.entries.insert_or_assign(path,
                                codec::ManifestEntry{codec::crypto::blake3(bytes), visibility});
  side.readable.insert(path);
  side.contents.insert_or_assign(std::move(path), std::move(bytes));
}

}  // namespace

TreeSide working_copy_from_entries(std::span<const capture::WorkingEntry> entries) {
  TreeSide side = empty_working_copy();
  for (const capture::WorkingEntry& entry : entries) {
    add_working_file(side, entry.path, entry.bytes, entry.visibility);
  }
  return side;
}

TreeSide working_copy_from_entries(std::vector<capture::WorkingEntry>&& entries) {
  TreeSide side = empty_working_copy();
  for (capture::WorkingEntry& entry : entries) {
    add_working_file(side, std::move(entry.path), std::move(entry.bytes), entry.visibility);
  }
  // The moved-from elements have unspecified contents, so the caller is left an empty vector
  // instead.
  entries.clear();
  return side;
}

TreeSide working_copy_from_capture(const TreeCapture& capture) {
  TreeSide side = empty_working_copy();
  for (const core::CapturedEntry& entry : capture.entries) {
    // A capture lists its files in path order: each goes in at the end.
    side.entries.insert_or_assign(side.entries.end(), entry.path,
                                  codec::ManifestEntry{entry.content_digest, entry.visibility});
    side.readable.insert(side.readable.end(), entry.path);
  }
  // The bytes are read from disk only for the few paths a comparison must open: copying what
  // the capture kept would cost more than those reads.
  side.unread_root = capture.root;
  side.links = capture.links;
  return side;
}

// Held bytes win over the disk. Otherwise the path must be an entry of a side with an unread root;
// a failed read gives nullopt, just as an unknown path does.
std::optional<codec::Bytes> working_file_bytes(const TreeSide& side, std::string_view path) {
  if (auto held = side.contents.find(path); held != side.contents.end()) return held->second;
  if (!side.unread_root || !side.entries.contains(path)) return std::nullopt;
  auto bytes = read_captured_now(*side.unread_root, side.links, std::string(path));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

TreeSide build_tree_side(Workspace& workspace, const SideSpec& spec,
                         std::optional<TreeSide> working_copy) {
  switch (spec.tag) {
    case SideSpec::Tag::kNone:
      return {};
    case SideSpec::Tag::kWorkingCopy:
      if (!working_copy) return {};
      return std::move(*working_copy);
    case SideSpec::Tag::kVersion:
      break;
  }
  TreeSide side;
  side.entries = workspace.engine.graph_manifest_or_empty(spec.version);
  // Releasing the escrow at the workspace clock comes before resolving readable paths, and
  // path_unchanged relies on it having been done. Entries outside the readable set stay in the
  // side, so a sealed file still counts as present.
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // The readable paths come in manifest order: each goes in at the end.
  for (std::string& path : core::graph_resolve_path(view, spec.version, workspace.identity_name)) {
    side.readable.insert(side.readable.end(), std::move(path));
  }
  side.version = spec.version;
  return side;
}

std::vector<DiffRow> tree_diff_paths(const Workspace& workspace, const TreeComparison& comparison) {
  std::vector<DiffRow> rows = comparison_changes(comparison);
  for (DiffRow& row : rows) {
    // A deleted path exists only on the left, so its flag must come from there.
    const TreeSide& reported =
        row.delta_class == DeltaClass::kDeleted ? comparison.left : comparison.right;
    if (reported.is_working_copy) {
      // Working files are judged by path under the attribute rules, recorded ones by their object.
      row.published = captured_path_published(comparison.attribute_rules, reported.links, row.path);
    } else {
      // A lookup that fails counts as not published.
      row.published = core::object_is_published(workspace.engine, row.address).value_or(false);
    }
  }
  return rows;
}

}  // namespace varn::work
