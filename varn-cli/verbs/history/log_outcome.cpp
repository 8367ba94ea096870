/*
 * Turns a history listing into a log outcome and prints that outcome as tab-separated porcelain,
 * as JSON or as ready-made text. The build step selects and orders the rows first, then links each
 * row to its parents by their position in that order, so the links hold only for the order the
 * outcome stores. The renderers read the finished outcome and decide nothing about history; they
 * differ in how much they print and in how they mark a missing value, "-" in porcelain and null in
 * JSON.
 */
#include "varn-cli/verbs/history/log_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/json.hpp"
#include "varn-work/history/history_listing.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

using codec::Oid;

// A version without a change id can't be divergent, since divergence is looked up by change.
bool log_is_divergent(const HistoryListing& listing, const std::optional<codec::ChangeId>& change) {
  return change && listing.divergent.contains(*change);
}

// A porcelain text field: "-" when empty, and, as in every porcelain row, "-" when the author's
// text holds a tab, a line ending or another control character, so no field can split the row or
// forge another one.
std::string log_porcelain_text(std::string_view text) {
  if (text.empty()) return "-";
  return std::string(porcelain_field(text));
}

// Joins the names whose flag is on, in the order given: head on, merge off and elided on yields
// "head,elided". With none on the field becomes "-", so it is never empty.
std::string log_flags(std::initializer_list<std::pair<bool, std::string_view>> flags) {
  std::string out;
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out.empty() ? std::string("-") : out;
}

std::string log_change_hex(const std::optional<codec::ChangeId>& change) {
  return change ? codec::hex_encode(change->bytes) : std::string("-");
}

// The first field tells the record kind: H for a head, * for a version, ~ for the working change.
// Heads come first and the working change last. Readers split by position, so adding or moving a
// field changes the format for them.
std::string render_log_porcelain(const LogOutcome& outcome) {
  std::string out;
  if (outcome.heads) {
    for (const Oid& head : *outcome.heads) out += "H\t" + codec::hex_encode(head.bytes) + "\n";
  }
  for (const LogOutputRow& row : outcome.rows) {
    std::string parents;
    // Lists all parents, including those without a row of their own; the elided flag tells the
    // reader that at least one is not shown.
    for (const Oid& p : row.parents) {
      if (!parents.empty()) parents += ',';
      parents += codec::hex_encode(p.bytes);
    }
    // A missing or negative time prints as "-", while 0 is a valid time and prints as 0. The JSON
    // form applies the same test and writes null.
    const std::string when = row.authored_at && *row.authored_at >= 0
                                 ? std::to_string(*row.authored_at)
                                 : std::string("-");
    // Eleven fields follow the marker, and the arguments must stay in this order. Attestations
    // appear only as a count here; JSON lists each one.
    out += fmt::format(
        "*\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", codec::hex_encode(row.version.bytes),
        log_change_hex(row.change), log_porcelain_text(row.author), when, row.total, row.restricted,
        row.embargoed, parents.empty() ? std::string("-") : parents, row.attestations.size(),
        log_flags({{row.head, "head"},
                   {row.merge, "merge"},
                   {row.elided, "elided"},
                   {row.divergent, "divergent"}}),
        log_porcelain_text(row.subject));
  }
  if (outcome.working) {
    const LogWorkingRecord& w = *outcome.working;
    out += fmt::format(
        "~\t{}\t{}\t{}\t{}\n", codec::hex_encode(w.version.bytes), log_change_hex(w.change),
        log_flags({{w.empty, "empty"}, {w.divergent, "divergent"}}), log_porcelain_text(w.subject));
  }
  return out;
}

// Appends straight to the document and writes an explicit null, so the key is present in every
// row.
void write_log_json_change(const std::optional<codec::ChangeId>& change, std::string& out) {
  if (change) {
    write_json_hex(change->span(), out);
  } else {
    out += "null";
  }
}

std::string render_log_json(const LogOutcome& outcome) {
  // The start already opens the object and leaves it ready for a further member, which is why the
  // next key begins with a comma; the closing brace is written at the very end.
  std::string out = json_document_start();
  out += ",\"heads\":";
  // Null means the listing carried no heads, and [] means it carried an empty list. Porcelain
  // prints no H line in either case.
  if (outcome.heads) {
    out += '[';
    for (std::size_t i = 0; i < outcome.heads->size(); ++i) {
      if (i != 0) out += ',';
      write_json_hex32((*outcome.heads)[i].span(), out);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"changes\":[";
  for (std::size_t i = 0; i < outcome.rows.size(); ++i) {
    const LogOutputRow& row = outcome.rows[i];
    if (i != 0) out += ',';
    out += "{\"version\":";
    write_json_hex32(row.version.span(), out);
    out += ",\"change\":";
    write_log_json_change(row.change, out);
    out += ",\"subject\":";
    write_json_string(row.subject, out);
    out += ",\"message\":";
    write_json_string(row.message, out);
    out += ",\"author\":";
    // An empty name means no author text was available, so it is written as null and not as an
    // empty string.
    if (row.author.empty()) {
      out += "null";
    } else {
      write_json_string(row.author, out);
    }
    out += ",\"author_key\":";
    if (row.author_key) {
      write_json_hex32(row.author_key->span(), out);
    } else {
      out += "null";
    }
    out += ",\"authored_at\":";
    out += row.authored_at && *row.authored_at >= 0 ? std::to_string(*row.authored_at)
                                                    : std::string("null");
    out += ",\"total\":";
    write_json_u64(row.total, out);
    out += ",\"restricted\":";
    write_json_u64(row.restricted, out);
    out += ",\"embargoed\":";
    write_json_u64(row.embargoed, out);
    out += ",\"parents\":[";
    for (std::size_t j = 0; j < row.parents.size(); ++j) {
      if (j != 0) out += ',';
      write_json_hex32(row.parents[j].span(), out);
    }
    out += "],\"edges\":[";
    // Each edge is a zero-based index into this same changes array, so the rows must be written in
    // the order the outcome holds them.
    for (std::size_t j = 0; j < row.edges.size(); ++j) {
      if (j != 0) out += ',';
      write_json_u64(row.edges[j], out);
    }
    out += "],\"elided\":";
    write_json_bool(row.elided, out);
    out += ",\"merge\":";
    write_json_bool(row.merge, out);
    out += ",\"divergent\":";
    write_json_bool(row.divergent, out);
    out += ",\"head\":";
    write_json_bool(row.head, out);
    out += ",\"attestations\":[";
    for (std::size_t j = 0; j < row.attestations.size(); ++j) {
      if (j != 0) out += ',';
      out += "{\"attester\":";
      write_json_hex32(row.attestations[j].attester.span(), out);
      out += ",\"role\":";
      write_json_string(row.attestations[j].role, out);
      out += '}';
    }
    out += "]}";
  }
  out += "],\"working\":";
  if (outcome.working) {
    const LogWorkingRecord& w = *outcome.working;
    out += "{\"version\":";
    write_json_hex32(w.version.span(), out);
    out += ",\"change\":";
    write_log_json_change(w.change, out);
    out += ",\"subject\":";
    write_json_string(w.subject, out);
    out += ",\"message\":";
    write_json_string(w.message, out);
    out += ",\"empty\":";
    write_json_bool(w.empty, out);
    out += ",\"divergent\":";
    write_json_bool(w.divergent, out);
    out += '}';
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

}  // namespace

// The count is applied when rows are collected, before any reversal, so reversing shows the same
// rows in the opposite order and not a different selection. The caller's text is stored untouched;
// neither setting alters it.
LogOutcome build_log_outcome(const HistoryListing& listing, std::optional<std::uint64_t> count,
                             bool reverse, const AuthorFormatter& author_of, std::string text) {
  LogOutcome outcome;
  outcome.text = std::move(text);
  std::vector<const LogRow*> emitted = collect_listing_rows(listing, count);
  if (reverse) std::reverse(emitted.begin(), emitted.end());

  // Must be filled after the reversal. For rows C, B, A reversed to A, B, C the positions are 0,
  // 1, 2, so C with parent B gets edge 1. If a version occurred twice, try_emplace would keep its
  // first position.
  std::map<Oid, std::uint64_t> position;
  for (std::size_t i = 0; i < emitted.size(); ++i) position.try_emplace(emitted[i]->version, i);
  // Without a head list the set is empty and no row is flagged as a head.
  const std::set<Oid> heads =
      listing.heads ? std::set<Oid>(listing.heads->begin(), listing.heads->end()) : std::set<Oid>();

  outcome.rows.reserve(emitted.size());
  for (const LogRow* source : emitted) {
    LogOutputRow row;
    row.version = source->version;
    row.change = source->change;
    row.subject = message_subject(source->message);
    row.message = source->message;
    // The formatter is asked only when there is a key; otherwise the author stays empty and the
    // renderers print their missing-value mark.
    row.author = source->author_key ? author_of(source->author_key) : std::string();
    row.author_key = source->author_key;
    row.authored_at = source->authored_at;
    row.total = source->total;
    row.restricted = source->restricted;
    row.embargoed = source->embargoed;
    row.parents = source->parents;
    // Edges cover only the parents that have a row. With one parent at position 4 and another cut
    // off by the count, the row gets edges [4] and elided set, so edges can be shorter than
    // parents and must not be matched to them by index. A parent listed twice adds one edge.
    for (const Oid& parent : source->parents) {
      const auto found = position.find(parent);
      if (found == position.end()) {
        row.elided = true;
      } else if (std::ranges::find(row.edges, found->second) == row.edges.end()) {
        row.edges.push_back(found->second);
      }
    }
    row.attestations = source->attestations;
    // Counts the recorded parents and not the edges, so a merge stays a merge when its parents are
    // not shown.
    row.merge = source->parents.size() > 1;
    row.divergent = log_is_divergent(listing, source->change);
    row.head = heads.contains(source->version);
    outcome.rows.push_back(std::move(row));
  }

  if (listing.heads) outcome.heads = *listing.heads;
  if (listing.working) {
    const WorkingFooter& footer = *listing.working;
    // Initialized by position: the subject comes before the full description, and the order must
    // follow the fields of the record.
    outcome.working = LogWorkingRecord{
        footer.version,     footer.change, message_subject(footer.description),
        footer.description, footer.empty,  log_is_divergent(listing, footer.change)};
  }
  return outcome;
}

// Human output is the text handed to the build step, returned as it is; the rows are rendered only
// for the two machine formats.
std::string render_log_outcome(const LogOutcome& outcome, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return render_log_porcelain(outcome);
    case OutputMode::kJson:
      return render_log_json(outcome);
    case OutputMode::kHuman:
      break;
  }
  return outcome.text;
}

}  // namespace varn::cli
