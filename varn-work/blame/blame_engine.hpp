#pragma once
// The blame/ folder: line ownership through history and its ranges. It includes workspace/ and
// text/.
//
// Which version of a file's first-parent history introduced each of its lines. The engine walks
// the lineage (following renames), reads the path at each change point through this identity's
// keys, and attributes lines by matching each version's lines against the next older one's with
// the program's one line matcher. It reads no working tree and records nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/blame/change_points.hpp"

namespace varn::core {
class Engine;
struct ReadView;
}  // namespace varn::core

namespace varn::work {

struct Workspace;

struct LineageEntry {
  codec::Oid version{};
  std::string path;  // the path's name at that version
  bool operator==(const LineageEntry&) const = default;
};

struct BlameItem {
  std::optional<codec::Bytes> content;  // none: this identity cannot read it
  codec::Oid version{};
  bool ignored = false;
  bool boundary = false;  // set only by the calendar bound
};

enum class BlameOrigin : std::uint8_t {
  kOrigin = 0,     // the version introduced the line
  kSealed = 1,     // older than a version this identity cannot read; the version means nothing
  kBoundary = 2,   // at least as old as the version where the walk was cut
  kDisplaced = 3,  // introduced by an ignored version, charged to the next one not ignored
};

struct LineAttribution {
  BlameOrigin origin = BlameOrigin::kOrigin;
  codec::Oid version{};
  bool operator==(const LineAttribution&) const = default;
};

// Two adjacent change points too large for the matcher to compare: every line still pending
// there was charged, as boundary, to the newer one.
struct OverBoundPair {
  codec::Oid newer{};
  codec::Oid older{};
  std::uint64_t newer_lines = 0;
  std::uint64_t older_lines = 0;
};

struct BlameAttribution {
  std::vector<LineAttribution> lines;  // one per line of the first item's text
  std::optional<OverBoundPair> over_bound;
};

// The lines of a text, split as the diff splits them.
std::vector<std::string> split_blame_lines(std::span<const std::uint8_t> bytes);

// The first-parent chain from `version` back to a root, newest first, each version with the
// name the path had there. Stops at a version seen before.
std::vector<LineageEntry> blame_lineage(const core::Engine& engine, const codec::Oid& version,
                                        std::string_view path);

// One item per change point, in the same order. A read that fails for any reason gives
// unreadable content; an absent path gives empty content.
std::vector<BlameItem> read_blame_items(std::span<const ChangePoint> points,
                                        const std::set<codec::Oid>& ignored,
                                        const core::ReadView& view, std::string_view identity_text);
std::vector<BlameItem> read_blame_items(std::span<const ChangePoint> points,
                                        const std::set<codec::Oid>& ignored, Workspace& workspace);

// Keeps the items down to the first (newest first) whose authored time is strictly before the
// bound, marking it boundary when anything older was dropped. Items with no time never cut.
void apply_since_bound(std::vector<BlameItem>& items,
                       const std::map<codec::Oid, std::int64_t>& authored_at, std::int64_t bound);

// One attribution per line of the first item's text, in line order; empty when there are no
// items or the first is unreadable.
BlameAttribution blame_attribute(std::span<const BlameItem> items, bool ignore_whitespace);

}  // namespace varn::work
