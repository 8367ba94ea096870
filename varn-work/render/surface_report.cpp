/*
 * Builds the lines a user reads after a tree is written or a merge stops. render_surface_report
 * lists withheld, burned and absent paths in that order, then explains the gaps and ends with the
 * version and identity. Paths, labels and names in that report are caged before they are added.
 */
#include "varn-work/render/surface_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {
std::string padded_path(const std::filesystem::path& path) {
  // Caged before padding, so the width is measured on the text that is printed.
  return pad_right(cage_control_chars(to_slash_path(path)), 32);
}
}  // namespace

std::string render_surface_report(const SurfaceReport& r) {
  std::string out;
  for (const WithheldEntry& e : r.withheld) {
    out += "  " + padded_path(e.path) + " " +
           cage_control_chars(policy_label(e.visibility, e.published));
    // Holders are an optional extra looked up by path; a path with no entry prints just its policy
    // label.
    if (auto it = r.known_holders.find(e.path); it != r.known_holders.end()) {
      out += "  (known here: " + cage_control_chars(render_detail::join(it->second, ", ")) + ")";
    }
    out += '\n';
  }
  for (const auto& p : r.burned) {
    out += "  " + padded_path(p) + " burned (bytes destroyed — ADR 0038)\n";
  }
  for (const auto& p : r.absent) out += "  " + padded_path(p) + " absent (bytes not here)\n";
  if (!r.absent.empty()) {
    out += fmt::format(
        "  ({} path(s) absent — the server withheld them, or a pull did not finish: re-run `varn "
        "pull`, or `varn pull --assume-nothing` to re-negotiate from scratch)\n",
        r.absent.size());
  }
  // skipped includes the absent paths, which have their own hint above. The comparison also keeps
  // the unsigned subtraction from wrapping: 5 skipped with 3 absent gives 2, and 3 with 3 prints
  // nothing.
  if (r.skipped > r.absent.size()) {
    out += fmt::format("  ({} sealed path(s) skipped — request a grant to access them)\n",
                       r.skipped - r.absent.size());
  }
  out += fmt::format("surfaced {} as {}\n", render_detail::hex8(r.version.span()),
                     cage_control_chars(r.identity));
  return out;
}

std::string conflict_resolution_note(std::span<const PathOutcomeEntry> outcomes) {
  const auto conflicts = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& e) {
    return e.outcome == PathOutcome::kConflict;
  });
  if (conflicts == 0) return {};
  return fmt::format(
      "  {} path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` lists "
      "them)\n",
      conflicts);
}

std::string in_progress_line(const std::optional<StoppedOperationLine>& stopped) {
  if (!stopped) return {};
  return fmt::format("{} in progress — {}\n", stopped->label, stopped->continue_hint);
}

}  // namespace varn::work
