#pragma once
// Texts of the verbs that change what is on disk or what the position holds: the surface report,
// the count of paths a merge left in conflict, and the line naming an operation stopped on
// conflicts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/render/reports.hpp"

namespace varn::work {

struct WithheldEntry {
  std::filesystem::path path;
  codec::Visibility visibility;
  bool published = false;
};

struct SurfaceReport {
  codec::Oid version;    // the version written
  std::string identity;  // the identity the tree was written for
  std::vector<WithheldEntry> withheld;
  std::map<std::filesystem::path, std::vector<std::string>> known_holders;
  std::vector<std::filesystem::path> burned;
  std::vector<std::filesystem::path> absent;
  std::uint64_t skipped = 0;  // withheld and absent together
};
std::string render_surface_report(const SurfaceReport& report);

// "  <n> path(s) need resolution — …\n" when the fold left conflicts; else the empty text.
std::string conflict_resolution_note(std::span<const PathOutcomeEntry> outcomes);

// An operation stopped on conflicts, as its label and the hint that continues it.
struct StoppedOperationLine {
  std::string label;
  std::string continue_hint;
};
std::string in_progress_line(const std::optional<StoppedOperationLine>& stopped);

}  // namespace varn::work
