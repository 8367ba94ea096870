/*
 * Turns rows that are already gathered into text for a person, tab-separated porcelain or a JSON
 * document, for two listings: grants with attestation records, and landmarks. Each listing's
 * render picks the form and walks its rows through a writer per row or per list. Record rows first
 * pass through role_view, which splits the role string into kind, number, name and text, so that
 * porcelain and JSON agree on what a role means. Texts written by others are caged for the
 * terminal, withheld or filtered for porcelain, and handed to the JSON string writer for JSON.
 */
#include "varn-cli/verbs/render/attestation_listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "varn-cli/json.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/reserved_role.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Takes whatever has a span(), so ids and public keys share it. The value is written in full, as
// scripts need it to look the object up again.
std::string listing_hex32(const auto& bytes) {
  return codec::hex_encode(bytes.span());
}

// The first four bytes, so eight hex digits. Used only in the human form; the porcelain and JSON
// forms carry the whole id.
std::string listing_short_hex(const codec::Oid& id) {
  return format_hex(std::span(id.data(), 4));
}

// An all-zero key stands for "no key known" and becomes null, so a reader cannot take a row of
// zeros for a real key. key_or_dash does the same for porcelain with "-".
void write_json_key_or_null(const codec::PublicKey& key, std::string& out) {
  if (key.is_zero()) {
    out += "null";
  } else {
    write_json_hex32(key.span(), out);
  }
}

std::string key_or_dash(const codec::PublicKey& key) {
  return key.is_zero() ? std::string("-") : listing_hex32(key);
}

// The grantee's name comes last, and the column before it says whether it was withheld. A "-" name
// with "unprintable" beside it exists but cannot be shown; with "-" beside it, there is none.
std::string grant_porcelain_row(const GrantRow& grant) {
  const PorcelainCell grantee = porcelain_cell(grant.grantee);
  return fmt::format("G\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", listing_hex32(grant.object),
                     key_or_dash(grant.grantee_key), key_or_dash(grant.grantor_key),
                     grant.granted_at,
                     grant.expires_at ? std::to_string(*grant.expires_at) : std::string("-"),
                     grantee.unprintable ? "unprintable" : "-", grantee.text);
}

// The first column is F for a folded record and R otherwise. A landmark's name and the attester's
// name have no column here; they are found only in the JSON form. Note 3 with its text emptied
// ends in the columns note, 3, removed, "-".
std::string record_porcelain_row(const RecordRow& record) {
  const RoleView view = role_view(record.role);
  const PorcelainCell cell = porcelain_cell(view.text);
  std::vector<std::string_view> flags;
  if (view.removed) flags.push_back("removed");
  if (cell.unprintable) flags.push_back("unprintable");
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", record.folded ? "F" : "R",
                     listing_hex32(record.subject), listing_hex32(record.signer), view.kind,
                     view.seq ? std::to_string(*view.seq) : std::string("-"),
                     join_comma_or_dash(flags), cell.text);
}

// Braces and commas are written by hand, so each key after the first carries its own leading
// comma. A new field has to follow that pattern.
void write_grant_json(const GrantRow& grant, std::string& out) {
  out += "{\"oid\":";
  write_json_hex32(grant.object.span(), out);
  out += ",\"grantee\":";
  write_json_string(grant.grantee, out);
  out += ",\"grantee_key\":";
  write_json_key_or_null(grant.grantee_key, out);
  out += ",\"grantor_key\":";
  write_json_key_or_null(grant.grantor_key, out);
  out += ",\"granted_at\":";
  write_json_u64(grant.granted_at, out);
  out += ",\"expires_at\":";
  write_json_opt_u64(grant.expires_at, out);
  out += '}';
}

// Writes the split-up role and also the raw string under "role". For a role of kind "reserved" the
// name, text and seq are all null, and the raw string is all that is left to read.
void write_record_json(const RecordRow& record, std::string& out) {
  const RoleView view = role_view(record.role);
  out += "{\"folded\":";
  write_json_bool(record.folded, out);
  out += ",\"change\":";
  write_json_hex32(record.subject.span(), out);
  out += ",\"attester\":";
  write_json_hex32(record.signer.span(), out);
  out += ",\"attester_name\":";
  write_json_string(record.attester_name, out);
  out += ",\"kind\":";
  write_json_string(view.kind, out);
  out += ",\"seq\":";
  write_json_opt_u64(view.seq, out);
  out += ",\"name\":";
  write_json_opt_string(view.name, out);
  out += ",\"text\":";
  write_json_opt_string(view.text, out);
  out += ",\"removed\":";
  write_json_bool(view.removed, out);
  out += ",\"role\":";
  write_json_string(record.role, out);
  out += '}';
}

// One status in its two spellings: a single character for the human and porcelain rows, a full
// word for JSON.
struct LandmarkMark {
  const char* mark;
  const char* word;
};

// kUnresolved leaves the switch and shares the final return, so a value outside the enumerators
// would also read as unresolved. There is no default case, which lets a compiler warn when an
// enumerator is added.
LandmarkMark landmark_mark(LandmarkStatus status) {
  switch (status) {
    case LandmarkStatus::kResolved:
      return {"L", "resolved"};
    case LandmarkStatus::kAmbiguous:
      return {"A", "ambiguous"};
    case LandmarkStatus::kUnresolved:
      break;
  }
  return {"?", "unresolved"};
}

// Gives each landmark one line, then indented lines for its status, its messages and its
// retirements. Names, messages and reasons come from other signers, so each passes through
// cage_received_text before it reaches the terminal.
std::string landmark_human(const std::vector<LandmarkRow>& rows) {
  std::string out = fmt::format("{} landmark{}\n", rows.size(), rows.size() == 1 ? "" : "s");
  if (rows.empty()) {
    out += "    `varn tag <name> [<selector>] -m <message>` records one over a change\n";
  }
  for (const LandmarkRow& row : rows) {
    std::vector<std::string> attesters;
    for (const std::string& name : row.attesters) attesters.push_back(cage_received_text(name));
    out +=
        fmt::format("{} {}  {}  {}\n", landmark_mark(row.status).mark, cage_received_text(row.name),
                    row.change ? listing_short_hex(*row.change) : std::string("—"),
                    attesters.empty() ? std::string("(nobody)")
                                      : fmt::format("{}", fmt::join(attesters, ", ")));
    if (row.status == LandmarkStatus::kUnresolved) {
      out +=
          "    resolves to nothing here — its attester is not a trusted peer, or the change it "
          "names is not held locally\n";
    } else if (row.status == LandmarkStatus::kAmbiguous) {
      out += "    one of several concurrent candidates — attest one of them to settle it\n";
    }
    for (const auto& [who, text] : row.messages) {
      out += fmt::format("    \"{}\"  — {}\n", cage_received_text(text), cage_received_text(who));
    }
    // A retirement adds a line but does not hide the landmark or alter its mark. The reason is
    // optional, and an empty one drops the colon and quotes.
    for (const auto& [who, reason] : row.retirements) {
      out += fmt::format(
          "    retired by {}{}  (the attestation stands; `varn buoy {}` still resolves it)\n",
          cage_received_text(who),
          reason.empty() ? std::string() : fmt::format(": \"{}\"", cage_received_text(reason)),
          cage_received_text(row.name));
    }
  }
  return out;
}

// One line of six columns per landmark, with "-" for an empty one so that the column count stays
// fixed. Only the first message is shown; "multi-note" tells a script that there are more, which
// the JSON form lists in full.
std::string landmark_porcelain(const std::vector<LandmarkRow>& rows) {
  std::string out;
  for (const LandmarkRow& row : rows) {
    std::vector<std::string_view> attesters;
    for (const std::string& name : row.attesters) attesters.push_back(porcelain_field(name));
    std::vector<std::string_view> flags;
    if (!row.messages.empty()) flags.push_back("annotated");
    if (row.messages.size() >= 2) flags.push_back("multi-note");
    if (!row.retirements.empty()) flags.push_back("retired");
    // A name or message arrives from any signer: a control character in it must not forge a row.
    const std::string_view message = row.messages.empty() || row.messages.front().second.empty()
                                         ? std::string_view("-")
                                         : porcelain_field(row.messages.front().second);
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", landmark_mark(row.status).mark,
                       row.name.empty() ? std::string_view("-") : porcelain_field(row.name),
                       row.change ? listing_hex32(*row.change) : std::string("-"),
                       join_comma_or_dash(attesters), join_comma_or_dash(flags), message);
  }
  return out;
}

// "annotated" and "retired" are derived from the same lists written out after them, so flag and
// list cannot disagree.
std::string landmark_json(const std::vector<LandmarkRow>& rows) {
  // The opening text leaves its object unclosed with a member already in it, hence the leading
  // comma on the next key and the closing brace at the end.
  std::string out = json_document_start();
  out += ",\"landmarks\":[";
  bool first = true;
  for (const LandmarkRow& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    write_json_string(row.name, out);
    out += ",\"status\":";
    write_json_string(landmark_mark(row.status).word, out);
    out += ",\"change\":";
    if (row.change) {
      write_json_hex32(row.change->span(), out);
    } else {
      out += "null";
    }
    out += ",\"attesters\":[";
    for (std::size_t i = 0; i < row.attesters.size(); ++i) {
      if (i > 0) out += ',';
      write_json_string(row.attesters[i], out);
    }
    out += "],\"annotated\":";
    write_json_bool(!row.messages.empty(), out);
    out += ",\"retired\":";
    write_json_bool(!row.retirements.empty(), out);
    out += ",\"notes\":";
    write_annotations(row.messages, "message", out);
    out += ",\"retirements\":";
    write_annotations(row.retirements, "reason", out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace

// The one place where a role string is interpreted. A role that is not reserved is returned whole
// as the text, with kind "role"; the reserved kinds fill only the fields they have.
RoleView role_view(std::string_view role) {
  const codec::ReservedRole parsed = codec::parse_reserved_role(role);
  switch (parsed.kind) {
    case codec::ReservedRoleKind::NotReserved:
      return {"role", std::nullopt, std::nullopt, std::string(role), false};
    case codec::ReservedRoleKind::Landmark:
      return {parsed.landmark->retire ? "landmark-retire" : "landmark-note", std::nullopt,
              parsed.landmark->name, parsed.landmark->text, false};
    case codec::ReservedRoleKind::Note: {
      // A note whose text is empty counts as a removal: number 3 with no text gives seq 3, no text
      // and removed set. Returning no text rather than an empty one makes JSON show null.
      const bool removed = parsed.note->text.empty();
      return {"note", parsed.note->number, std::nullopt,
              removed ? std::nullopt : std::optional<std::string>(parsed.note->text), removed};
    }
    case codec::ReservedRoleKind::Reserved:
      break;
  }
  // Reached for a role that is reserved but neither a landmark nor a note. Its content is left out
  // of the view, and only the kind is reported.
  return {"reserved", std::nullopt, std::nullopt, std::nullopt, false};
}

// Unprintable text is replaced whole rather than escaped, because a tab or newline inside it would
// break the row. The flag keeps that case apart from text that is missing or empty, which also
// shows as "-".
PorcelainCell porcelain_cell(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {"-", false};
  if (has_unprintable(*text)) return {"-", true};
  return {*text, false};
}

// Each item is a pair of attester and text. `key` names the second member and is written without
// escaping, so pass a plain literal, as landmark_json does with "message" and "reason".
void write_annotations(const std::vector<Annotation>& items, std::string_view key,
                       std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"attester\":";
    write_json_string(items[i].first, out);
    out += ",\"";
    out += key;
    out += "\":";
    write_json_string(items[i].second, out);
    out += '}';
  }
  out += ']';
}

// The human text was composed beforehand and is returned as it is; the other two forms are built
// here from the rows. Grants come before records in both.
std::string AttestationListing::render(OutputMode mode) const {
  if (mode == OutputMode::kHuman) return rows_.text;
  if (mode == OutputMode::kPorcelain) {
    std::string out;
    if (rows_.grants) {
      for (const GrantRow& grant : *rows_.grants) out += grant_porcelain_row(grant);
    }
    for (const RecordRow& record : rows_.records) out += record_porcelain_row(record);
    return out;
  }
  std::string out = json_document_start();
  // No grant list and an empty one differ: the first omits the "grants" key, the second writes an
  // empty array. Porcelain prints no grant line in either case.
  if (rows_.grants) {
    out += ",\"grants\":[";
    for (std::size_t i = 0; i < rows_.grants->size(); ++i) {
      if (i > 0) out += ',';
      write_grant_json((*rows_.grants)[i], out);
    }
    out += ']';
  }
  out += ",\"records\":[";
  for (std::size_t i = 0; i < rows_.records.size(); ++i) {
    if (i > 0) out += ',';
    write_record_json(rows_.records[i], out);
  }
  out += "]}\n";
  return out;
}

// JSON is the way out of the switch, so the function returns on every path without needing a
// default case.
std::string LandmarkListing::render(OutputMode mode) const {
  switch (mode) {
    case OutputMode::kHuman:
      return landmark_human(rows_);
    case OutputMode::kPorcelain:
      return landmark_porcelain(rows_);
    case OutputMode::kJson:
      break;
  }
  return landmark_json(rows_);
}

}  // namespace varn::cli
