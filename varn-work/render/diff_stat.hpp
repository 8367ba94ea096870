#pragma once
// The stat view of a difference (one aligned line per path and a totals line) and the one entry
// through which verbs render a difference in one of the four human views.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-work/text/delta.hpp"

namespace varn::work {

struct StatRow {
  std::string label;  // the path row
  std::optional<std::string> detail;
  bool sealed = false;
};

struct StatTotals {
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t not_counted = 0;
};

// Adds the row's share to the totals and returns its detail.
std::optional<std::string> stat_detail(const DeltaRow& row, StatTotals& totals);
std::vector<StatRow> collect_stat_rows(std::span<const DeltaRow> rows, StatTotals& totals);
std::string render_stat_view(const Delta& delta);

enum class DiffView : std::uint8_t {
  kPathRows = 0,
  kContent = 1,
  kStat = 2,
  kUnifiedDiff = 3,
};

std::string render_diff_output(const Delta& delta, DiffView view);

}  // namespace varn::work
