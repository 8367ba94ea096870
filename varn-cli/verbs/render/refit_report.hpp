#pragma once
// The one machine shape of the history edits that re-anchor versions (`squash`, `absorb`,
// `move`): rewrites, conflicts, absorbed and stayed hunks, in porcelain rows or one JSON
// document, and the human text the verb composed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::cli {

struct RefitReport {
  std::vector<Rewrite> reanchored;
  std::vector<std::string> conflicts;
  std::vector<AbsorbedHunk> absorbed;
  std::vector<StayedHunk> stayed;
  std::string text;
};

// A path's two porcelain columns: "-" and its slash text, or "unprintable" and "-" when the text
// holds a character that could split a row.
std::pair<std::string, std::string> machine_path_cell(std::string_view path);

// Human: the text; porcelain: R, C, A, S rows; otherwise the JSON document.
std::string render_refit_report(const RefitReport& report, OutputMode mode);

// Exit status 0 also for a refit that stopped on conflicts: the stop is the expected answer.
class RefitReportOutcome : public Outcome {
 public:
  explicit RefitReportOutcome(RefitReport report) : report_(std::move(report)) {}
  std::string render(OutputMode mode) const override { return render_refit_report(report_, mode); }
  const RefitReport& report() const { return report_; }

 private:
  RefitReport report_;
};

}  // namespace varn::cli
