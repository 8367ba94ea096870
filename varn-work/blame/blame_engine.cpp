/*
 * Attributes each line of a text to a version by carrying the unsettled lines from the newest item
 * towards older ones. Change points become items holding text, the calendar bound may shorten that
 * list, and the attribution then compares neighbouring items until no line is pending or the walk
 * has to stop. The bound must be applied before attribution, which reads the `boundary` flag it
 * sets. Items are newest first throughout, so index p + 1 is the older neighbour.
 */
#include "varn-work/blame/blame_engine.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/path_order.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/textdiff.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// A pending line: its index in the item being examined and in the blamed text.
struct BlamePending {
  // Remapped at each step to the matching line of the older text, while `out` stays fixed so the
  // answer lands on the right line of the blamed text.
  std::size_t line = 0;
  std::size_t out = 0;
};

// The version a line introduced by ignored item p is charged to: the first older item not
// ignored, else p's own.
const codec::Oid& blame_displaced_to(std::span<const BlameItem> items, std::size_t p) {
  for (std::size_t q = p + 1; q < items.size(); ++q) {
    if (!items[q].ignored) return items[q].version;
  }
  return items[p].version;
}

}  // namespace

std::vector<std::string> split_blame_lines(std::span<const std::uint8_t> bytes) {
  return split_lines(bytes);
}

std::vector<LineageEntry> blame_lineage(const core::Engine& engine, const codec::Oid& version,
                                        std::string_view path) {
  std::vector<LineageEntry> lineage;
  std::set<codec::Oid> visited;
  codec::Oid current = version;
  std::string current_path(path);
  // A repeated version makes `insert` report false, so a cycle in the parents still ends the loop.
  while (visited.insert(current).second) {
    lineage.push_back({current, current_path});
    // Runs after the entry is stored: this version already has the new name, and its parent has
    // the old one. The `break` applies one rename per version, so pairs a to b and b to c cannot
    // chain.
    for (const codec::RenamePair& rename : engine.graph_path_pairs(current)) {
      if (codec::paths_equal(rename.to, current_path)) {
        current_path = rename.from;
        break;
      }
    }
    const std::vector<codec::Oid> parents = engine.graph_parents(current);
    if (parents.empty()) break;
    current = parents.front();
  }
  return lineage;
}

std::vector<BlameItem> read_blame_items(std::span<const ChangePoint> points,
                                        const std::set<codec::Oid>& ignored,
                                        const core::ReadView& view,
                                        std::string_view identity_text) {
  std::vector<BlameItem> items;
  items.reserve(points.size());
  for (const ChangePoint& point : points) {
    BlameItem item;
    item.version = point.version;
    item.ignored = ignored.contains(point.version);
    // Absent and unreadable must stay distinct. Empty content lets the newer version be charged
    // with its lines, while missing content seals them.
    if (!point.present) {
      item.content = codec::Bytes{};
    } else if (auto plain = core::read_content(view, point.address, identity_text)) {
      item.content = std::move(*plain);
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<BlameItem> read_blame_items(std::span<const ChangePoint> points,
                                        const std::set<codec::Oid>& ignored, Workspace& workspace) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  return read_blame_items(points, ignored, view, workspace.engine.identity_text());
}

void apply_since_bound(std::vector<BlameItem>& items,
                       const std::map<codec::Oid, std::int64_t>& authored_at, std::int64_t bound) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto at = authored_at.find(items[i].version);
    if (at == authored_at.end() || at->second >= bound) continue;
    // With times 300, 200, 100 and bound 250, the item at 200 is kept and flagged and the one at
    // 100 is dropped. When the last item is the one that cuts, nothing is lost, so it stays
    // unflagged and its lines count as introduced there.
    if (i + 1 < items.size()) {
      items.resize(i + 1);
      items[i].boundary = true;
    }
    return;
  }
}

BlameAttribution blame_attribute(std::span<const BlameItem> items, bool ignore_whitespace) {
  BlameAttribution result;
  if (items.empty() || !items.front().content) return result;
  std::vector<std::string> lines = split_blame_lines(*items.front().content);
  result.lines.resize(lines.size());
  std::vector<BlamePending> pending;
  pending.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) pending.push_back({i, i});

  const auto settle_all = [&](BlameOrigin origin, const codec::Oid& version) {
    for (const BlamePending& line : pending) result.lines[line.out] = {origin, version};
    pending.clear();
  };

  // Each item is split once: the older text of one step is the newer text of the next.
  for (std::size_t p = 0; !pending.empty(); ++p) {
    const BlameItem& item = items[p];
    // Ends the walk before `items[p + 1]` could run past the end. The boundary flag is tested
    // first, so an item both cut and ignored reports a boundary.
    if (p + 1 == items.size()) {
      if (item.boundary) {
        settle_all(BlameOrigin::kBoundary, item.version);
      } else if (item.ignored) {
        settle_all(BlameOrigin::kDisplaced, item.version);
      } else {
        settle_all(BlameOrigin::kOrigin, item.version);
      }
      break;
    }
    const BlameItem& older = items[p + 1];
    // Without the older text, even lines new in this item cannot be told from inherited ones, so
    // all pending lines are sealed.
    if (!older.content) {
      settle_all(BlameOrigin::kSealed, codec::Oid{});
      break;
    }
    std::vector<std::string> older_lines = split_blame_lines(*older.content);
    auto matched = match_line_history(lines, older_lines, ignore_whitespace);
    if (!matched) {
      // No usable line history across this pair: the pending lines are at least as old as the
      // newer version, which is all that can be said of them.
      result.over_bound =
          OverBoundPair{item.version, older.version, lines.size(), older_lines.size()};
      settle_all(BlameOrigin::kBoundary, item.version);
      break;
    }
    std::vector<BlamePending> next;
    next.reserve(pending.size());
    for (const BlamePending& line : pending) {
      if (const std::optional<std::size_t> m = (*matched)[line.line]) {
        next.push_back({*m, line.out});
      } else if (item.ignored) {
        result.lines[line.out] = {BlameOrigin::kDisplaced, blame_displaced_to(items, p)};
      } else {
        result.lines[line.out] = {BlameOrigin::kOrigin, item.version};
      }
    }
    pending = std::move(next);
    // Must change together with `pending`, whose indices now point into the older text.
    lines = std::move(older_lines);
  }
  return result;
}

}  // namespace varn::work
