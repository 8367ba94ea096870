#include "varn-work/compare/tree_comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/rename_pairs.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/parallel.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/policy/gate_paths.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using Tag = SideSpec::Tag;

const codec::ManifestEntry* entry_at(const TreeSide& side, std::string_view path) {
  const auto found = side.entries.find(path);
  return found == side.entries.end() ? nullptr : &found->second;
}

// Looks paths up in an ordered map or set that are mostly asked for in ascending order: each
// search goes on from where the last one stopped, so a walk over n ordered paths costs about n
// steps instead of n searches. A path before the last one asked is searched for afresh.
template <class Ordered>
class ComparisonCursor {
 public:
  explicit ComparisonCursor(const Ordered& ordered) : ordered_(ordered), at_(ordered.begin()) {}

  // The element at the path, or the end.
  typename Ordered::const_iterator seek(std::string_view path) {
    if (at_ != ordered_.begin() && codec::compare_paths(key(*std::prev(at_)), path) >= 0) {
      at_ = ordered_.lower_bound(path);
    }
    while (at_ != ordered_.end() && codec::compare_paths(key(*at_), path) < 0) ++at_;
    if (at_ == ordered_.end() || !codec::paths_equal(key(*at_), path)) return ordered_.end();
    return at_;
  }
  bool contains(std::string_view path) { return seek(path) != ordered_.end(); }

 private:
  template <class Element>
  static std::string_view key(const Element& element) {
    if constexpr (requires { element.first; }) {
      return element.first;
    } else {
      return element;
    }
  }

  const Ordered& ordered_;
  typename Ordered::const_iterator at_;
};

const codec::ManifestEntry* entry_through(ComparisonCursor<codec::ManifestMap>& cursor,
                                          const TreeSide& side, std::string_view path) {
  const auto found = cursor.seek(path);
  return found == side.entries.end() ? nullptr : &found->second;
}

// A recorded object the comparison needs and cannot open, though nothing keeps it from this
// identity: its file is gone from the store or its bytes no longer open. Reading the path as
// changed, or its removal as nothing, would hide the damage.
CliError damaged_object_error(std::string_view doing, std::string_view path,
                              const codec::Oid& address, const codec::CodecError& cause) {
  return cli_error(
      fmt::format("cannot {} {}: its recorded object {} does not open ({}) — the store's "
                  "copy is missing or damaged. Run `varn verify` to tell a missing file from a "
                  "corrupt one",
                  doing, cage_control_chars(path), codec::hex_encode(address),
                  codec::codec_error_display(cause)),
      "held_unreadable");
}

CliError comparison_object_error(std::string_view path, const codec::Oid& address,
                                 const codec::CodecError& cause) {
  return damaged_object_error("compare", path, address, cause);
}

// With exactly one side the working copy, whether a path goes to the comparison. A file whose
// bytes are still the stale pre-pull copy is no edit; a recorded file missing from disk is a
// deletion only when this identity could have had it written: it lies in the view, was not left
// unwritten on purpose and its object opens (or is known to). An object that should open and does
// not is the error.
std::expected<bool, CliError> compared_against_disk(Workspace& workspace, const TreeSide& working,
                                                    const TreeSide& other,
                                                    ComparisonCursor<codec::ManifestMap>& on_disk,
                                                    ComparisonCursor<codec::ManifestMap>& in_other,
                                                    const std::string& path) {
  if (const codec::ManifestEntry* own = entry_through(on_disk, working, path)) {
    if (workspace.engine.burned_disk_paths.contains(path)) return false;
    if (workspace.engine.stale_disk_paths.empty()) return true;
    const auto stale = workspace.engine.stale_disk_paths.find(path);
    if (stale == workspace.engine.stale_disk_paths.end()) return true;
    return stale->second.first != own->address;
  }
  const codec::ManifestEntry* recorded = entry_through(in_other, other, path);
  if (recorded == nullptr) return true;
  if (!core::in_view(workspace.engine, path) ||
      workspace.engine.never_materialized_paths.contains(path)) {
    return false;
  }
  const core::ReadView view{workspace.engine, workspace.now};
  if (core::comparable_content_digest(view, recorded->address)) return true;
  auto opened = core::open_content_digest(view, recorded->address);
  if (opened) return true;
  if (core::withheld_from_identity(workspace.engine, recorded->address, opened.error())) {
    return false;
  }
  return std::unexpected(comparison_object_error(path, recorded->address, opened.error()));
}

// The moves recorded by the versions the target reaches and the base does not, folded in
// topological order and kept where they still hold between the two sides.
codec::LiveRenames recorded_moves(const Workspace& workspace, const TreeComparison& comparison) {
  std::optional<codec::Oid> target = comparison.right.version;
  if (!target && comparison.right.is_working_copy) target = working_version(workspace);
  if (!target) return {};
  const core::Engine& engine = workspace.engine;
  // The graph's index tells which versions record moves, so a history without one is not
  // walked at all.
  const std::vector<codec::Oid> recording = engine.graph_versions_recording_moves();
  if (recording.empty()) return {};
  const auto counts = [&](const codec::Oid& id) {
    return engine.graph_reaches(*target, id) &&
           !(comparison.left.version && engine.graph_reaches(*comparison.left.version, id));
  };
  std::vector<const codec::ChangeNode*> moving;
  if (recording.size() == 1) {
    if (counts(recording.front())) moving.push_back(engine.graph_node(recording.front()));
  } else {
    // Several fold in topological order, which only the whole graph's order tells.
    const std::set<codec::Oid> reached = core::graph_ancestors(engine.change_graph(), *target);
    std::set<codec::Oid> before;
    if (comparison.left.version) {
      before = core::graph_ancestors(engine.change_graph(), *comparison.left.version);
    }
    for (const codec::ChangeNode* node : engine.graph_topo_order()) {
      if (node->path_pairs.empty() || !reached.contains(node->version_id) ||
          before.contains(node->version_id)) {
        continue;
      }
      moving.push_back(node);
    }
  }
  std::vector<codec::RenamePair> pairs;
  for (const codec::ChangeNode* node : moving) {
    pairs = codec::path_map_with_overrides(std::move(pairs), node->path_pairs);
  }
  // A pair stands when its source left the tree and its target is in it; of two pairs onto one
  // target the later one holds.
  codec::LiveRenames moves;
  for (auto& [from, to] : pairs) {
    if (entry_at(comparison.left, from) == nullptr || entry_at(comparison.right, from) != nullptr ||
        entry_at(comparison.right, to) == nullptr) {
      continue;
    }
    moves.insert_or_assign(std::move(to), std::move(from));
  }
  return moves;
}

// What opening a recorded object told of the working file at its path.
enum class DiskVerdict : std::uint8_t { kUnknown, kSame, kDiffers };

// Between the working copy and a version, the paths both hold with one visibility are told
// apart by digests: the digest of each recorded object's plaintext, from the position's record
// of opened objects or else by opening it once (on every core), is set against the digest of the
// working bytes, so no working file is read again. A path the materialized record already
// vouches for, or whose object this identity may not open, is left to path_unchanged; an object
// that should open and does not is the error. A match is noted in the materialized record, for
// what the verb does next, and in the reader's memo as content_equals would note it.
std::expected<std::vector<DiskVerdict>, CliError> disk_verdicts(
    Workspace& workspace, const core::ReadView& view, const TreeSide& left, const TreeSide& right,
    std::span<const std::string> paths, VersionReader* reader) {
  std::vector<DiskVerdict> verdicts(paths.size(), DiskVerdict::kUnknown);
  const TreeSide& working = left.is_working_copy ? left : right;
  const TreeSide& recorded = left.is_working_copy ? right : left;
  if (!recorded.version) return verdicts;
  struct Pending {
    std::size_t index = 0;
    const codec::ManifestEntry* own = nullptr;
    const codec::ManifestEntry* entry = nullptr;
    std::optional<codec::Oid> digest;
  };
  std::vector<Pending> pending;
  pending.reserve(paths.size());
  core::Engine& engine = workspace.engine;
  ComparisonCursor<codec::ManifestMap> own_at(working.entries);
  ComparisonCursor<codec::ManifestMap> recorded_at(recorded.entries);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const codec::ManifestEntry* own = entry_through(own_at, working, paths[i]);
    const codec::ManifestEntry* entry = entry_through(recorded_at, recorded, paths[i]);
    if (own == nullptr || entry == nullptr) continue;
    if (!codec::visibility_eq(own->visibility, entry->visibility)) continue;
    if (!engine.materialized.empty()) {
      if (auto known = engine.materialized.find(paths[i]);
          known != engine.materialized.end() &&
          core::materialized_address(known->second) == entry->address) {
        continue;
      }
    }
    pending.push_back(Pending{i, own, entry, std::nullopt});
  }
  {
    std::vector<codec::Oid> addresses;
    addresses.reserve(pending.size());
    for (const Pending& item : pending) addresses.push_back(item.entry->address);
    std::vector<std::optional<codec::Oid>> known = core::known_content_digests(view, addresses);
    for (std::size_t k = 0; k < pending.size(); ++k) pending[k].digest = known[k];
  }
  // Which openings failed for want of the object, by position in `pending`; each is set only by
  // the thread that opened the object.
  std::vector<std::uint8_t> failed(pending.size(), 0);
  // Only the objects whose digest is unknown are worth a thread.
  std::vector<std::size_t> to_open;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (!pending[k].digest) to_open.push_back(k);
  }
  core::parallel_for(to_open.size(), [&](std::size_t n) {
    const std::size_t k = to_open[n];
    Pending& item = pending[k];
    auto digest = core::open_content_digest(view, item.entry->address);
    if (digest) {
      item.digest = *digest;
    } else if (!core::withheld_from_identity(engine, item.entry->address, digest.error())) {
      failed[k] = 1;
    } else {
      // The author's own embargoed file: the digest its capture noted tells it apart.
      item.digest = core::escrowed_content_digest(view, item.entry->address);
    }
  });
  core::VerifyMemo* memo = reader != nullptr && reader->memo ? &*reader->memo : nullptr;
  const std::string_view identity = workspace.identity_name;
  if (memo != nullptr && (memo->now != view.now || memo->identity_text != identity)) memo = nullptr;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const Pending& item = pending[k];
    if (failed[k] != 0) {
      // The first failure in path order is reported; opening it again gives its error.
      auto again = core::open_content_digest(view, item.entry->address);
      const codec::CodecError cause =
          again ? codec::CodecError::held_unreadable(item.entry->address) : again.error();
      return std::unexpected(
          comparison_object_error(paths[item.index], item.entry->address, cause));
    }
    if (!item.digest) continue;
    const std::string& path = paths[item.index];
    if (*item.digest != item.own->address) {
      verdicts[item.index] = DiskVerdict::kDiffers;
      continue;
    }
    verdicts[item.index] = DiskVerdict::kSame;
    // The paths come in order: each goes in at the end of a record that held none of them.
    engine.materialized.insert_or_assign(
        engine.materialized.end(), path,
        core::materialized_value(*item.digest, item.entry->address));
    if (memo != nullptr) {
      // The memo's own version is the recorded side, whose entry is the one compared.
      const bool names_address = memo->version == *recorded.version || [&] {
        auto at = engine.graph_path_entry(memo->version, path);
        return at && at->address == item.entry->address;
      }();
      if (names_address) memo->verified.insert(memo->verified.end(), path);
    }
  }
  return verdicts;
}

// The difference rows between the working change's base and the working copy.
std::expected<TreeComparison, CliError> working_change_comparison(Workspace& workspace,
                                                                  Pathspec pathspec,
                                                                  WorkingSource source) {
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  const ComparisonRequest request{.pathspec = std::move(pathspec),
                                  .left = SideSpec::at_or_none(resolve_change(workspace, working)),
                                  .right = SideSpec::working_copy()};
  return capture_working_tree(workspace, request, std::move(source));
}

std::expected<std::vector<DiffRow>, CliError> working_change_rows(Workspace& workspace,
                                                                  Pathspec pathspec,
                                                                  WorkingSource source) {
  auto comparison = working_change_comparison(workspace, std::move(pathspec), std::move(source));
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return tree_diff_paths(workspace, *comparison);
}

}  // namespace

std::expected<TreeSide, CliError> WorkingSource::take(const std::filesystem::path& root) && {
  switch (kind_) {
    case Kind::kEntries:
      return working_copy_from_entries(borrowed_);
    case Kind::kRead: {
      TreeSide side = working_copy_from_entries(std::move(read_.entries));
      side.links = std::move(read_.links);
      return side;
    }
    case Kind::kCapture:
      return working_copy_from_capture(*capture_);
    case Kind::kCaptureTaken: {
      TreeSide side = working_copy_from_capture(taken_);
      side.contents = std::move(taken_.contents);
      return side;
    }
    case Kind::kFromDisk:
      break;
  }
  auto read = read_working_tree(root);
  if (!read) return std::unexpected(std::move(read.error()));
  TreeSide side = working_copy_from_entries(std::move(read->entries));
  side.links = std::move(read->links);
  return side;
}

std::expected<TreeComparison, CliError> capture_working_tree(Workspace& workspace,
                                                             const ComparisonRequest& request,
                                                             WorkingSource source) {
  const Tag left_tag = request.left.tag;
  const Tag right_tag = request.right.tag;
  const bool left_working = left_tag == Tag::kWorkingCopy;
  const bool right_working = right_tag == Tag::kWorkingCopy;
  std::optional<TreeSide> working_copy;
  if (left_working || right_working) {
    auto taken = std::move(source).take(workspace.root);
    if (!taken) return std::unexpected(std::move(taken.error()));
    working_copy = std::move(*taken);
  }

  TreeComparison comparison;
  // Only a comparison of the working copy with itself needs the data twice.
  std::optional<TreeSide> left_data;
  if (left_working && right_working) {
    left_data = working_copy;
  } else if (left_working) {
    left_data = std::move(working_copy);
  }
  comparison.left = build_tree_side(workspace, request.left, std::move(left_data));
  comparison.right = build_tree_side(workspace, request.right,
                                     right_working ? std::move(working_copy) : std::nullopt);
  auto attribute_rules = attribute_rules_on_disk(workspace.root);
  if (!attribute_rules) return std::unexpected(cli_error(std::move(attribute_rules.error())));
  comparison.attribute_rules = std::move(*attribute_rules);
  comparison.neither_working = !left_working && !right_working;

  // The union of both sides' paths, merged from their two ordered maps; a path both hold keeps
  // the left side's spelling.
  std::vector<std::string> candidates;
  candidates.reserve(std::max(comparison.left.entries.size(), comparison.right.entries.size()));
  const auto keep_candidate = [&](const std::string& path) {
    if (request.pathspec.empty() || pathspec_matches(request.pathspec, std::string_view(path))) {
      candidates.push_back(path);
    }
  };
  auto left_at = comparison.left.entries.begin();
  auto right_at = comparison.right.entries.begin();
  while (left_at != comparison.left.entries.end() || right_at != comparison.right.entries.end()) {
    int c = 0;
    if (left_at == comparison.left.entries.end()) {
      c = 1;
    } else if (right_at == comparison.right.entries.end()) {
      c = -1;
    } else {
      c = codec::compare_paths(left_at->first, right_at->first);
    }
    if (c <= 0) {
      keep_candidate(left_at->first);
      ++left_at;
      if (c == 0) ++right_at;
    } else {
      keep_candidate(right_at->first);
      ++right_at;
    }
  }
  if (auto refusal = pathspec_unmatched_refusal(request.pathspec, candidates.size())) {
    return std::unexpected(cli_error(std::move(*refusal)));
  }

  const TreeSide& left = comparison.left;
  const TreeSide& right = comparison.right;
  const bool one_working = left.is_working_copy != right.is_working_copy;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  if (one_working) {
    const TreeSide& other = left.is_working_copy ? right : left;
    if (other.version) {
      comparison.reader.memo = core::verify_memo(view, *other.version, workspace.identity_name);
    }
  }

  std::vector<std::string> compared;
  compared.reserve(candidates.size());
  const TreeSide& working_side = left.is_working_copy ? left : right;
  const TreeSide& other_side = left.is_working_copy ? right : left;
  ComparisonCursor<codec::ManifestMap> on_disk(working_side.entries);
  ComparisonCursor<codec::ManifestMap> in_other(other_side.entries);
  for (std::string& path : candidates) {
    if (one_working) {
      auto kept =
          compared_against_disk(workspace, working_side, other_side, on_disk, in_other, path);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (!*kept) continue;
    }
    compared.push_back(std::move(path));
  }
  std::vector<DiskVerdict> verdicts(compared.size(), DiskVerdict::kUnknown);
  if (one_working) {
    auto told = disk_verdicts(workspace, view, left, right, compared, &comparison.reader);
    if (!told) return std::unexpected(std::move(told.error()));
    verdicts = std::move(*told);
  }
  for (std::size_t i = 0; i < compared.size(); ++i) {
    std::string& path = compared[i];
    const bool unchanged = verdicts[i] == DiskVerdict::kUnknown
                               ? path_unchanged(workspace, left_tag, right_tag, left, right, path,
                                                path, &comparison.reader)
                               : verdicts[i] == DiskVerdict::kSame;
    if (unchanged) comparison.unchanged.insert(comparison.unchanged.end(), path);
    comparison.paths.push_back(std::move(path));
  }

  comparison.moves = mark_rename_changes(recorded_moves(workspace, comparison), workspace, left_tag,
                                         right_tag, left, right);
  return comparison;
}

bool path_unchanged(const Workspace& workspace, Tag left_tag, Tag right_tag, const TreeSide& left,
                    const TreeSide& right, std::string_view left_path, std::string_view right_path,
                    VersionReader* reader) {
  const codec::ManifestEntry* left_entry = entry_at(left, left_path);
  const codec::ManifestEntry* right_entry = entry_at(right, right_path);
  if (left_entry == nullptr || right_entry == nullptr) return false;
  const core::ReadView view{workspace.engine, workspace.now};
  if (left_tag != Tag::kWorkingCopy && right_tag != Tag::kWorkingCopy) {
    return core::read_entry_content_fwd(view, *left_entry, *right_entry);
  }
  if (left.is_working_copy == right.is_working_copy) return true;

  const bool left_is_working = left.is_working_copy;
  const TreeSide& working = left_is_working ? left : right;
  const std::string_view working_path = left_is_working ? left_path : right_path;
  const std::string_view version_path = left_is_working ? right_path : left_path;
  const codec::ManifestEntry& recorded = left_is_working ? *right_entry : *left_entry;
  const codec::ManifestEntry* own = entry_at(working, working_path);
  if (own == nullptr) varn::invariant_broken("no entry found for key");
  // A change of visibility is a change even when the bytes are equal.
  if (!codec::visibility_eq(own->visibility, recorded.visibility)) return false;
  core::VerifyMemo* memo = reader != nullptr && reader->memo ? &*reader->memo : nullptr;
  // A path told equal without opening the object is noted all the same, so a surface of the
  // memo's version leaves the file as it stands.
  const auto told_equal = [&] {
    if (memo != nullptr && memo->now == view.now &&
        memo->identity_text == workspace.identity_name) {
      if (auto at = workspace.engine.graph_path_entry(memo->version, version_path);
          at && at->address == recorded.address) {
        memo->verified.insert(std::string(version_path));
      }
    }
    return true;
  };
  // Bytes this verb recorded into exactly that object need no opening to be told equal.
  if (auto known = workspace.engine.materialized.find(std::string(working_path));
      known != workspace.engine.materialized.end() &&
      core::materialized_address(known->second) == recorded.address &&
      std::equal(own->address.begin(), own->address.end(), known->second.begin())) {
    return told_equal();
  }
  // A digest the position already knows for the object (or noted when it sealed it under an
  // embargo) is set against the working digest without opening the object or reading the file.
  if (auto known = core::comparable_content_digest(view, recorded.address)) {
    if (*known != own->address) return false;
    return told_equal();
  }
  const auto bytes = working_file_bytes(working, working_path);
  if (!bytes) return false;
  return core::content_equals(view, memo, version_path, recorded.address, workspace.identity_name,
                              *bytes);
}

namespace {

// Hands each changed path's row to `take`, in path order; a move's source gives none.
template <class Take>
void each_change(const TreeComparison& comparison, Take take) {
  codec::PathSet sources;
  for (const auto& [_, move] : comparison.moves) sources.insert(move.source);
  // The paths are in path order: each side is walked once alongside them.
  ComparisonCursor<codec::ManifestMap> left_at(comparison.left.entries);
  ComparisonCursor<codec::ManifestMap> right_at(comparison.right.entries);
  ComparisonCursor<core::PathSet> unchanged_at(comparison.unchanged);
  ComparisonCursor<core::PathSet> left_readable(comparison.left.readable);
  ComparisonCursor<core::PathSet> right_readable(comparison.right.readable);
  for (const std::string& path : comparison.paths) {
    if (!sources.empty() && sources.contains(path)) continue;
    const codec::ManifestEntry* left = entry_through(left_at, comparison.left, path);
    const codec::ManifestEntry* right = entry_through(right_at, comparison.right, path);
    ChangeRow row;
    row.path = path;
    const TreeSide* reported = &comparison.right;
    if (left != nullptr && right != nullptr) {
      if (unchanged_at.contains(path)) continue;
      row.delta_class = DeltaClass::kModified;
      row.address = right->address;
      row.visibility = right->visibility;
      if (comparison.neither_working &&
          !codec::visibility_eq(left->visibility, right->visibility)) {
        row.old_visibility = left->visibility;
      }
    } else if (left != nullptr) {
      row.delta_class = DeltaClass::kDeleted;
      row.address = left->address;
      row.visibility = left->visibility;
      reported = &comparison.left;
    } else if (right != nullptr) {
      row.delta_class = DeltaClass::kAdded;
      row.address = right->address;
      row.visibility = right->visibility;
    } else {
      varn::invariant_broken("path came from the union of the two trees");
    }
    if (!comparison.moves.empty()) {
      if (const auto move = comparison.moves.find(path); move != comparison.moves.end()) {
        if (left == nullptr) {
          row.delta_class =
              move->second.edited ? DeltaClass::kRenamedModified : DeltaClass::kRenamed;
        }
        row.old_path = move->second.source;
      }
    }
    row.sealed = !(reported == &comparison.left ? left_readable : right_readable).contains(path);
    take(std::move(row));
  }
}

}  // namespace

std::vector<ChangeRow> comparison_changes(const TreeComparison& comparison) {
  std::vector<ChangeRow> rows;
  each_change(comparison, [&](ChangeRow&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::size_t comparison_change_count(const TreeComparison& comparison) {
  std::size_t count = 0;
  each_change(comparison, [&](ChangeRow&&) { ++count; });
  return count;
}

std::expected<DeltaSide, CliError> read_side_path(Workspace& workspace, const TreeSide& side,
                                                  const std::set<codec::Oid>* excluded,
                                                  std::string_view path) {
  const codec::ManifestEntry* entry = entry_at(side, path);
  if (entry == nullptr) return DeltaSide::absent();
  if (side.is_working_copy) {
    auto bytes = working_file_bytes(side, path);
    if (!bytes) return DeltaSide::absent();
    return DeltaSide::readable(std::move(*bytes), entry->address);
  }
  if (excluded != nullptr && excluded->contains(entry->address)) {
    return DeltaSide::burned(entry->address);
  }
  if (!side.readable.contains(path)) return DeltaSide::sealed(entry->address);
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto content = core::read_content(view, entry->address, workspace.identity_name);
  if (content) return DeltaSide::readable(std::move(*content), entry->address);
  switch (content.error().kind()) {
    case codec::CodecErrorKind::Unauthorized:
    case codec::CodecErrorKind::Embargoed:
      return DeltaSide::sealed(entry->address);
    default:
      return std::unexpected(damaged_object_error("read", path, entry->address, content.error()));
  }
}

std::expected<std::vector<DiffRow>, CliError> scratch_capture_diff(Workspace& workspace) {
  return working_change_rows(workspace, {}, WorkingSource::from_disk());
}

std::expected<std::vector<DiffRow>, CliError> working_change_diff(
    Workspace& workspace, std::span<const capture::WorkingEntry> entries) {
  return working_change_rows(workspace, {}, WorkingSource::entries(entries));
}

std::expected<std::vector<DiffRow>, CliError> working_change_diff(Workspace& workspace,
                                                                  const TreeCapture& capture) {
  return working_change_rows(workspace, {}, WorkingSource::capture(capture));
}

std::expected<std::size_t, CliError> working_change_count(Workspace& workspace,
                                                          const TreeCapture& capture) {
  auto comparison = working_change_comparison(workspace, {}, WorkingSource::capture(capture));
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return comparison_change_count(*comparison);
}

std::expected<std::vector<DiffRow>, CliError> status_capture_diff(Workspace& workspace,
                                                                  TreeCapture capture,
                                                                  const Pathspec& pathspec) {
  // The capture's digests tell the paths apart; only bytes it kept or a file still to be read
  // serve where content is needed.
  return working_change_rows(workspace, pathspec, WorkingSource::capture_taken(std::move(capture)));
}

std::expected<GateSubject, CliError> gate_input_tree(Workspace& workspace) {
  GateSubject subject;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    subject.message = workspace.engine.graph_description(workspace.working_slot.version);
  }
  auto rows = scratch_capture_diff(workspace);
  if (!rows) return std::unexpected(std::move(rows.error()));
  subject.paths = touched_path_texts(gate_scratch_files(*rows));
  std::ranges::sort(subject.paths);
  subject.paths.erase(std::unique(subject.paths.begin(), subject.paths.end()), subject.paths.end());
  return subject;
}

MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side) {
  MoveMap moves;
  for (auto& [target, source] : renames) {
    // No reader: a move's sameness is not a path confirmed unchanged at one version.
    const bool same =
        path_unchanged(workspace, old_tag, new_tag, old_side, new_side, source, target, nullptr);
    moves.emplace(target, MovedFrom{std::move(source), !same});
  }
  return moves;
}

}  // namespace varn::work
