/*
 * Turns the report of a refit into the prepared human text, tab-separated rows or one JSON
 * document. `render_refit_report` picks the shape, and both machine shapes walk the lists in the
 * same order: rewrites, conflicts, absorbed hunks, stayed hunks. Paths take their slash form in
 * both, but only porcelain passes them through `machine_path_cell`, which withholds a name that
 * could break a row.
 */
#include "varn-cli/verbs/render/refit_report.hpp"

#include <filesystem>
#include <string>

#include "varn-cli/json.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

std::string refit_report_slash_text(std::string_view path) {
  return to_slash_path(std::filesystem::path(std::string(path)));
}

// Each reason other than `kSealed` reads as "no-ancestor", so a new `StayReason` needs its own
// branch here. Both machine shapes take the word from this function.
std::string_view refit_stay_word(StayReason reason) {
  return reason == StayReason::kSealed ? "sealed" : "no-ancestor";
}

// Callers put these two columns last in the row, so a tab kept in the name does not shift the
// columns before it.
void refit_append_path_cell(std::string_view path, std::string& out) {
  const auto [state, name] = machine_path_cell(path);
  out += state;
  out += '\t';
  out += name;
}

std::string refit_report_porcelain(const RefitReport& report) {
  std::string out;
  for (const Rewrite& rewrite : report.reanchored) {
    out += "R\t";
    out += codec::hex_encode(rewrite.old);
    out += '\t';
    out += codec::hex_encode(rewrite.new_version);
    out += '\t';
    // The column stays even without a change id, so the carried mark is always the fifth.
    out += rewrite.change ? codec::hex_encode(*rewrite.change) : std::string("-");
    out += '\t';
    out += rewrite.re_anchored ? "carried" : "-";
    out += '\n';
  }
  for (const std::string& path : report.conflicts) {
    out += "C\t";
    refit_append_path_cell(path, out);
    out += '\n';
  }
  for (const AbsorbedHunk& hunk : report.absorbed) {
    out += "A\t";
    out += codec::hex_encode(hunk.into);
    out += '\t';
    refit_append_path_cell(hunk.path, out);
    out += '\n';
  }
  for (const StayedHunk& hunk : report.stayed) {
    out += "S\t";
    out += refit_stay_word(hunk.reason);
    out += '\t';
    refit_append_path_cell(hunk.path, out);
    out += '\n';
  }
  return out;
}

std::string refit_report_json(const RefitReport& report) {
  // The start text leaves the object open after its first member, hence the leading comma on the
  // next one and the closing brace at the end.
  std::string out = json_document_start();
  out += ",\"reanchored\":[";
  for (std::size_t i = 0; i < report.reanchored.size(); ++i) {
    const Rewrite& rewrite = report.reanchored[i];
    if (i > 0) out += ',';
    out += "{\"from\":";
    write_json_hex(rewrite.old, out);
    out += ",\"to\":";
    write_json_hex(rewrite.new_version, out);
    out += ",\"change\":";
    if (rewrite.change) {
      write_json_hex(*rewrite.change, out);
    } else {
      out += "null";
    }
    out += ",\"carried\":";
    write_json_bool(rewrite.re_anchored, out);
    out += '}';
  }
  out += "],\"conflicts\":[";
  for (std::size_t i = 0; i < report.conflicts.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(refit_report_slash_text(report.conflicts[i]), out);
  }
  out += "],\"absorbed\":[";
  for (std::size_t i = 0; i < report.absorbed.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"into\":";
    write_json_hex(report.absorbed[i].into, out);
    out += ",\"path\":";
    write_json_string(refit_report_slash_text(report.absorbed[i].path), out);
    out += '}';
  }
  out += "],\"stayed\":[";
  for (std::size_t i = 0; i < report.stayed.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"reason\":";
    write_json_string(refit_stay_word(report.stayed[i].reason), out);
    out += ",\"path\":";
    write_json_string(refit_report_slash_text(report.stayed[i].path), out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace

std::pair<std::string, std::string> machine_path_cell(std::string_view path) {
  std::string text = refit_report_slash_text(path);
  // The state column tells a withheld name from a file really called "-": the first gives
  // "unprintable" and "-", the second "-" and "-".
  if (has_unprintable(text)) return {"unprintable", "-"};
  return {"-", std::move(text)};
}

std::string render_refit_report(const RefitReport& report, OutputMode mode) {
  switch (mode) {
    case OutputMode::kHuman:
      return report.text;
    case OutputMode::kPorcelain:
      return refit_report_porcelain(report);
    // Any mode other than human and porcelain ends up as JSON.
    default:
      return refit_report_json(report);
  }
}

}  // namespace varn::cli
