#pragma once
// The machine shapes of a difference: one row per changed path (class, content address, tier,
// the rung it stopped on, line counts) and a closing disclosure tally, as porcelain rows or one
// JSON document, whatever view flags were typed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::cli {

struct DiffMachineRow {
  char mark = 'M';                       // '+', 'M', '-' or 'R'
  std::optional<std::string> path;       // slash form; absent for a sealed row
  std::optional<std::string> from_path;  // a rename's old path; absent for a sealed row
  std::string oid;                       // 64 hex digits
  std::string visibility;
  std::optional<std::string> from_visibility;
  bool sealed = false;
  bool published = false;
  bool modified = false;  // a rename whose content also changed
  std::string rung;
  std::optional<std::uint64_t> reveal_at;  // the embargoed rung only
  std::optional<LineCounts> counts;
};

DiffMachineRow build_diff_machine_row(const DeltaRow& row);

// Appends the decimal digits of the value, or null when absent.
void write_optional_count(bool present, std::uint64_t value, std::string& out);

// What `diff` returns: the prepared human text, or the rows and tally in a machine shape.
class DiffReport : public Outcome {
 public:
  DiffReport(std::string text, std::vector<DiffMachineRow> rows, DisclosureTally tally)
      : text_(std::move(text)), rows_(std::move(rows)), tally_(tally) {}
  std::string render(OutputMode mode) const override;

  const std::string& text() const { return text_; }
  const std::vector<DiffMachineRow>& rows() const { return rows_; }
  const DisclosureTally& tally() const { return tally_; }

 private:
  std::string text_;
  std::vector<DiffMachineRow> rows_;
  DisclosureTally tally_;
};

std::string render_diff_report(const DiffReport& report, OutputMode mode);

}  // namespace varn::cli
