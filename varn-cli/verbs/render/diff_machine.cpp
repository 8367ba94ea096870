/*
 * Turns each changed path of a difference into a flat row of plain values, and prints a report of
 * such rows as porcelain lines or one JSON document. build_diff_machine_row decides which facts a
 * row carries; the two printers then format its fields and close with the disclosure tally.
 * DiffReport::render hands over to render_diff_report, which picks a printer or returns the
 * prepared human text.
 */
#include "varn-cli/verbs/render/diff_machine.hpp"

#include <fmt/format.h>

#include "varn-cli/json.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/render/path_rows.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

std::string rung_word(const ContentRung& rung) {
  // The last branch serves the alternative that has hunks, so a new rung type without hunks needs
  // its own branch above it or this won't compile.
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, UnreadableRung>) {
          switch (r.reason) {
            case UnreadableRung::Reason::kMissing:
              return "missing";
            case UnreadableRung::Reason::kBurned:
              return "burned";
            case UnreadableRung::Reason::kEmbargoed:
              return "embargoed";
            case UnreadableRung::Reason::kSealed:
              return "sealed";
          }
          return "missing";
        } else if constexpr (std::is_same_v<R, IdenticalRung>) {
          return "identical";
        } else if constexpr (std::is_same_v<R, EmptyRung>) {
          return "empty";
        } else if constexpr (std::is_same_v<R, BinaryRung>) {
          return "binary";
        } else if constexpr (std::is_same_v<R, TooLargeRung>) {
          return "too-large";
        } else {
          // Content that differs without yielding a hunk gets its own word; "a\n" against "a" is
          // such a case.
          return r.hunks.empty() ? "no-line-change" : "lines";
        }
      },
      rung);
}

std::string porcelain(const DiffReport& report) {
  std::string out;
  for (const DiffMachineRow& r : report.rows()) {
    // The path is the last field so that a tab in it cannot shift the others: a reader splits
    // at the first seven tabs.
    const bool unprintable = r.path && !r.path->empty() && has_unprintable(*r.path);
    std::vector<std::string> flags;
    if (r.sealed) flags.emplace_back("sealed");
    if (r.published) flags.emplace_back("published");
    if (r.modified) flags.emplace_back("modified");
    // An empty path also prints as a dash but gets no flag, so "unprintable" marks just the paths
    // whose text was held back.
    if (unprintable) flags.emplace_back("unprintable");
    // A holder name could carry a tab or a line break into the visibility field too.
    const std::string path = (!r.path || r.path->empty() || unprintable) ? "-" : *r.path;
    out += fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.mark, r.oid, porcelain_field(r.visibility), r.rung,
        r.counts ? std::to_string(r.counts->added) : "-",
        r.counts ? std::to_string(r.counts->deleted) : "-", join_comma_or_dash(flags), path);
  }
  const DisclosureTally& t = report.tally();
  // The tally line is written even when there are no rows, so a reader can take it as the end of
  // the output.
  out += fmt::format("%\t{}\t{}\t{}\t{}\n", t.clear, t.restricted, t.embargoed, t.unreadable);
  return out;
}

std::string json(const DiffReport& report) {
  std::string out = json_document_start();
  out += ",\"rows\":[";
  bool first = true;
  for (const DiffMachineRow& r : report.rows()) {
    if (!first) out += ',';
    first = false;
    out += "{\"class\":";
    write_json_string(std::string_view(&r.mark, 1), out);
    out += ",\"path\":";
    write_json_opt_string(r.path, out);
    out += ",\"from_path\":";
    write_json_opt_string(r.from_path, out);
    out += ",\"oid\":";
    write_json_string(r.oid, out);
    out += ",\"visibility\":";
    write_json_string(r.visibility, out);
    out += ",\"from_visibility\":";
    write_json_opt_string(r.from_visibility, out);
    out += ",\"sealed\":";
    write_json_bool(r.sealed, out);
    out += ",\"published\":";
    write_json_bool(r.published, out);
    out += ",\"modified\":";
    write_json_bool(r.modified, out);
    out += ",\"rung\":";
    write_json_string(r.rung, out);
    out += ",\"reveal_at\":";
    write_optional_count(r.reveal_at.has_value(), r.reveal_at.value_or(0), out);
    out += ",\"added\":";
    // Arguments are evaluated even when the value is absent, so the counts are tested here before
    // they are read.
    write_optional_count(r.counts.has_value(), r.counts ? r.counts->added : 0, out);
    out += ",\"deleted\":";
    write_optional_count(r.counts.has_value(), r.counts ? r.counts->deleted : 0, out);
    out += '}';
  }
  const DisclosureTally& t = report.tally();
  out += fmt::format(
      "],\"disclosure\":{{\"clear\":{},\"restricted\":{},\"embargoed\":{},\"unreadable\":{}}}}}\n",
      t.clear, t.restricted, t.embargoed, t.unreadable);
  return out;
}

}  // namespace

// Builds a row from one change and the rung it stopped on. The rung sets the counts: hunks are
// counted, identical and empty content give 0 and 0, and binary, too-large or unreadable content
// leaves them absent, since no lines were compared.
DiffMachineRow build_diff_machine_row(const DeltaRow& row) {
  const PathChange& c = row.change;
  DiffMachineRow r;
  r.mark = class_mark(c.delta_class);
  r.modified = c.delta_class == DeltaClass::kRenamedModified;
  r.sealed = c.sealed;
  r.published = c.published;
  // A sealed row must not reveal its path, old or new, so both stay absent and the printers show a
  // dash or null.
  if (!c.sealed) {
    r.path = codec::to_slash_path(c.path);
    if (c.old_path) r.from_path = codec::to_slash_path(*c.old_path);
  }
  r.oid = codec::hex_encode(c.address.span());
  // A policy label can include holder names, as in "restricted=alice", so a sealed row gives the
  // tier word alone.
  r.visibility =
      c.sealed ? std::string(tier_word(c.visibility)) : policy_label(c.visibility, c.published);
  if (row.from_visibility) {
    r.from_visibility = c.sealed ? std::string(tier_word(*row.from_visibility))
                                 : policy_label(*row.from_visibility, false);
  }
  r.rung = rung_word(row.rung);
  if (const auto* u = std::get_if<UnreadableRung>(&row.rung)) {
    if (u->reason == UnreadableRung::Reason::kEmbargoed) r.reveal_at = u->reveal_at;
  } else if (const auto* l = std::get_if<LinesRung>(&row.rung)) {
    r.counts = count_hunk_lines(l->hunks);
  } else if (std::holds_alternative<IdenticalRung>(row.rung) ||
             std::holds_alternative<EmptyRung>(row.rung)) {
    r.counts = LineCounts{};
  }
  return r;
}

// A present zero prints as 0, so a reader can tell "no lines changed" from a count that doesn't
// exist.
void write_optional_count(bool present, std::uint64_t value, std::string& out) {
  if (present) {
    write_json_u64(value, out);
  } else {
    out += "null";
  }
}

std::string DiffReport::render(OutputMode mode) const {
  return render_diff_report(*this, mode);
}

std::string render_diff_report(const DiffReport& report, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return porcelain(report);
    case OutputMode::kJson:
      return json(report);
    case OutputMode::kHuman:
      break;
  }
  return report.text();
}

}  // namespace varn::cli
