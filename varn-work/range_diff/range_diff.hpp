#pragma once
// The range_diff/ folder: pairing two series of changes and reporting their differences. It
// includes position/, compare/ and the folders below them.
//
// `varn range-diff`: two series of changes side by side after a rework. Read-only: nothing is
// snapshotted, persisted or logged.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/range_diff/report.hpp"
#include "varn-work/range_diff/series.hpp"

namespace varn::work {

struct Workspace;

namespace range_diff {

// How a pair that differs is shown: its content hunks, or per-path counts.
enum class RenderMode : std::uint8_t { kContent = 1, kCounts = 2 };

std::vector<SeriesMember> series_members(const Workspace& workspace,
                                         const std::vector<codec::Oid>& versions);

std::map<codec::Oid, VersionSummary> version_summaries(const Workspace& workspace,
                                                       const std::vector<codec::Oid>& left,
                                                       const std::vector<codec::Oid>& right);

// The whole report; a side naming nothing, or a delta that cannot be read, is the error.
std::expected<std::string, CliError> range_diff(Workspace& workspace,
                                                std::string_view left_expression,
                                                std::string_view right_expression, RenderMode mode);

}  // namespace range_diff
}  // namespace varn::work
