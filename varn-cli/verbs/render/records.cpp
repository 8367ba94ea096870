/*
 * Formats lookup, lane, status, policy and merge verdict answers for programs, each in a
 * tab-separated form and a JSON form. The porcelain functions chain fields on a Row, which appends
 * straight to the output string. The JSON functions continue the object that json_document_start
 * opens, so each top-level member begins with a comma and the function writes the closing brace
 * itself. For merges, merge_report_verdicts runs first and turns a core report into the rows that
 * the verdict printers take.
 */
#include "varn-cli/verbs/render/records.hpp"

#include "varn-cli/json.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

std::string hex(const auto& id) {
  return codec::hex_encode(id.span());
}

// One porcelain row: the mark, then each field after a tab; end() closes it with a line feed.
class Row {
 public:
  // The mark is written at construction and the fields follow in call order, so a chain of calls
  // is the column layout. The string must outlive the Row, which keeps a reference to it.
  explicit Row(char mark, std::string& out) : out_(out) { out_.push_back(mark); }
  // Does no checking, so it suits hex, numbers and fixed words; other text belongs in name().
  Row& field(std::string_view text) {
    out_.push_back('\t');
    out_ += text;
    return *this;
  }
  // A text that came from a name or a path: "-" when it could split the row.
  Row& name(std::string_view text) { return field(porcelain_field(text)); }
  void end() { out_.push_back('\n'); }

 private:
  std::string& out_;
};

void write_key_list(const std::vector<codec::PublicKey>& keys, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_hex(keys[i].span(), out);
  }
  out.push_back(']');
}

void write_opt_oid(const std::optional<codec::Oid>& id, std::string& out) {
  if (id) {
    write_json_hex(id->span(), out);
  } else {
    out += "null";
  }
}

std::string_view state_word(RemoteProbe::State state) {
  // There is no default label, so a compiler can warn when a new state has no word here.
  switch (state) {
    case RemoteProbe::State::kDeclared:
      return "declared";
    case RemoteProbe::State::kUnconfigured:
      return "unconfigured";
    case RemoteProbe::State::kOffline:
      return "offline";
    case RemoteProbe::State::kUnusable:
      return "unusable";
  }
  return "declared";
}

char verdict_letter(PathOutcome kind) {
  switch (kind) {
    case PathOutcome::kConverged:
      return '=';
    case PathOutcome::kMerged:
      return 'M';
    case PathOutcome::kRelayed:
      return 'R';
    case PathOutcome::kConflict:
      return 'C';
  }
  return '=';
}

std::string label_of(const TreeRow& row) {
  return policy_label(row.visibility, row.published);
}

// Repeats the id and role on each line, so a retirement can be read without the row above it. An
// empty reason is a dash, and so is one that could split the row; the JSON form tells the two
// apart.
void retirement_rows(const std::string& id_hex, const std::string& role,
                     const std::vector<Retirement>& retirements, std::string& out) {
  for (const Retirement& r : retirements) {
    Row('R', out)
        .field(id_hex)
        .name(role)
        .field(hex(r.attester))
        .name(r.reason.empty() ? std::string_view("-") : std::string_view(r.reason))
        .end();
  }
}

}  // namespace

std::vector<PathVerdict> merge_report_verdicts(const core::MergeReport& verdicts) {
  std::vector<PathVerdict> rows;
  rows.reserve(verdicts.size());
  for (const auto& [path, row] : verdicts) {
    // Ids are kept for a conflict only: a merged path gets two empty ids even when the core row
    // has both.
    const PathOutcome kind = verdict_outcome(row.kind);
    const bool conflict = kind == PathOutcome::kConflict;
    rows.push_back(PathVerdict{std::filesystem::path(path), kind,
                               conflict ? row.first : std::nullopt,
                               conflict ? row.second : std::nullopt});
  }
  return rows;
}

// Zero and absent stay different: 0 prints as "0", no value as a dash.
std::string opt_count_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

// A resolved answer gives one B row and an ambiguous one an A row per candidate, each followed by
// its retirements. When neither holds, the result is the empty string, so having no output is
// itself the answer.
std::string buoy_porcelain(const BuoyAnswer& answer) {
  std::string out;
  if (const auto* r = std::get_if<BuoyResolved>(&answer.resolution)) {
    const std::string id = hex(r->buoy);
    Row('B', out).field(id).name(answer.role).end();
    retirement_rows(id, answer.role, r->retirements, out);
  } else if (const auto* a = std::get_if<BuoyAmbiguous>(&answer.resolution)) {
    for (const BuoyCandidate& c : a->candidates) {
      const std::string id = hex(c.change);
      Row('A', out).field(id).name(answer.role).end();
      retirement_rows(id, answer.role, c.retirements, out);
    }
  }
  return out;
}

// Starts with a comma, so it must follow another member of an open object. The flag is derived
// from the list and can't disagree with it: no retirements gives "retired":false and an empty
// array.
void write_json_retirements(const std::vector<Retirement>& retirements, std::string& out) {
  out += ",\"retired\":";
  write_json_bool(!retirements.empty(), out);
  out += ",\"retirements\":[";
  for (std::size_t i = 0; i < retirements.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"attester\":";
    write_json_hex(retirements[i].attester.span(), out);
    out += ",\"reason\":";
    write_json_string(retirements[i].reason, out);
    out.push_back('}');
  }
  out.push_back(']');
}

// The status tells a reader which members follow: "resolved" brings a buoy with its attesters and
// retirements, "ambiguous" an array of candidates, and "none" nothing more. The attester lists
// have no porcelain column.
std::string buoy_json(const BuoyAnswer& answer) {
  std::string out = json_document_start();
  out += ",\"role\":";
  write_json_string(answer.role, out);
  if (const auto* r = std::get_if<BuoyResolved>(&answer.resolution)) {
    out += ",\"status\":\"resolved\",\"buoy\":";
    write_json_hex(r->buoy.span(), out);
    out += ",\"attesters\":";
    write_key_list(r->attesters, out);
    write_json_retirements(r->retirements, out);
  } else if (const auto* a = std::get_if<BuoyAmbiguous>(&answer.resolution)) {
    out += ",\"status\":\"ambiguous\",\"candidates\":[";
    for (std::size_t i = 0; i < a->candidates.size(); ++i) {
      const BuoyCandidate& c = a->candidates[i];
      if (i > 0) out.push_back(',');
      out += "{\"change\":";
      write_json_hex(c.change.span(), out);
      out += ",\"attesters\":";
      write_key_list(c.attesters, out);
      write_json_retirements(c.retirements, out);
      out.push_back('}');
    }
    out.push_back(']');
  } else {
    out += ",\"status\":\"none\"";
  }
  out.push_back('}');
  return out;
}

std::string lanes_porcelain(const std::vector<LaneStatusRow>& lanes) {
  std::string out;
  for (const LaneStatusRow& l : lanes) {
    std::vector<std::string> flags;
    if (l.landed) flags.emplace_back("landed");
    if (l.stale) flags.emplace_back("stale");
    if (l.unsealed) flags.emplace_back("unsealed");
    // A state that is neither clean nor dirty prints as a dash here and as null in JSON, so it
    // isn't taken for clean.
    const char* dirty = l.dirty == Dirtiness::kClean   ? "clean"
                        : l.dirty == Dirtiness::kDirty ? "dirty"
                                                       : "-";
    // The id, name, path and change are text that could hold a tab, so they go through name(). The
    // flags are joined into one column, as in "landed,stale", which keeps the number of columns
    // fixed.
    Row('L', out)
        .name(l.id)
        .name(l.name ? std::string_view(*l.name) : "-")
        .name(render_detail::lossy_path(l.path))
        .field(l.tip ? hex(*l.tip) : "-")
        .name(l.change ? std::string_view(*l.change) : "-")
        .field(opt_count_or_dash(l.pr))
        .field(dirty)
        .field(std::to_string(l.heartbeat_age))
        .field(join_comma_or_dash(flags))
        .end();
  }
  return out;
}

std::string lanes_json(const std::vector<LaneStatusRow>& lanes) {
  std::string out = json_document_start();
  out += ",\"lanes\":[";
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LaneStatusRow& l = lanes[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    write_json_string(l.id, out);
    out += ",\"name\":";
    write_json_opt_string(l.name, out);
    out += ",\"path\":";
    write_json_string(render_detail::lossy_path(l.path), out);
    out += ",\"tip\":";
    write_opt_oid(l.tip, out);
    out += ",\"change\":";
    write_json_opt_string(l.change, out);
    out += ",\"pr\":";
    write_json_opt_u64(l.pr, out);
    out += ",\"dirty\":";
    out += l.dirty == Dirtiness::kClean ? "false" : l.dirty == Dirtiness::kDirty ? "true" : "null";
    out += ",\"heartbeat_age\":";
    write_json_u64(l.heartbeat_age, out);
    out += ",\"landed\":";
    write_json_bool(l.landed, out);
    out += ",\"stale\":";
    write_json_bool(l.stale, out);
    out += ",\"unsealed\":";
    write_json_bool(l.unsealed, out);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string status_porcelain(const StatusAnswer& s) {
  std::string out;
  // This row is written for every answer, with dashes for a missing change or version; the working
  // rows and then the remote follow it.
  Row('@', out)
      .field(s.change ? hex(*s.change) : "-")
      .field(s.version ? hex(*s.version) : "-")
      .end();
  for (const TreeRow& w : s.working) {
    Row('~', out).name(render_detail::lossy_path(w.path)).name(label_of(w)).end();
  }
  // The R row appears only when the answer holds a remote. The text in why has no column here and
  // is given in JSON alone.
  if (s.remote) {
    const RemoteProbe& r = *s.remote;
    Row('R', out)
        .name(r.name)
        .field(state_word(r.state))
        .field(opt_count_or_dash(r.unpushed))
        .field(opt_count_or_dash(r.unpulled))
        .field(opt_count_or_dash(r.unheld_heads))
        .end();
  }
  return out;
}

std::string status_json(const StatusAnswer& s) {
  std::string out = json_document_start();
  out += ",\"change\":";
  if (s.change) {
    write_json_hex(s.change->span(), out);
  } else {
    out += "null";
  }
  out += ",\"version\":";
  write_opt_oid(s.version, out);
  out += ",\"working\":[";
  for (std::size_t i = 0; i < s.working.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    write_json_string(render_detail::lossy_path(s.working[i].path), out);
    out += ",\"visibility\":";
    write_json_string(label_of(s.working[i]), out);
    out.push_back('}');
  }
  out += "],\"remote\":";
  if (s.remote) {
    const RemoteProbe& r = *s.remote;
    out += "{\"name\":";
    write_json_string(r.name, out);
    out += ",\"state\":";
    write_json_string(state_word(r.state), out);
    out += ",\"unpushed\":";
    write_json_opt_u64(r.unpushed, out);
    out += ",\"unpulled\":";
    write_json_opt_u64(r.unpulled, out);
    out += ",\"unheld_heads\":";
    write_json_opt_u64(r.unheld_heads, out);
    out += ",\"why\":";
    write_json_string(r.why, out);
    out.push_back('}');
  } else {
    // An absent remote is written as null and not left out, so a reader can rely on the key.
    out += "null";
  }
  out.push_back('}');
  return out;
}

// Uses the same columns as the working rows of status, under the mark S; an empty tree gives an
// empty string.
std::string policy_rows(const std::vector<TreeRow>& rows) {
  std::string out;
  for (const TreeRow& r : rows) {
    Row('S', out).name(render_detail::lossy_path(r.path)).name(label_of(r)).end();
  }
  return out;
}

// Starts from the same path text and label as the porcelain form, but a path that would be a dash
// there is kept here, escaped.
std::string policy_rows_json(const std::vector<TreeRow>& rows) {
  std::string out = json_document_start();
  out += ",\"tree\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    write_json_string(render_detail::lossy_path(rows[i].path), out);
    out += ",\"visibility\":";
    write_json_string(label_of(rows[i]), out);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string verdicts_porcelain(const std::vector<PathVerdict>& verdicts) {
  std::string out;
  for (const PathVerdict& v : verdicts) {
    // The kind is tested as well as the ids, so a row that isn't a conflict shows two dashes even
    // if its ids were filled in.
    const bool conflict = v.kind == PathOutcome::kConflict;
    Row(verdict_letter(v.kind), out)
        .name(render_detail::lossy_path(v.path))
        .field(conflict && v.base ? hex(*v.base) : "-")
        .field(conflict && v.incoming ? hex(*v.incoming) : "-")
        .end();
  }
  return out;
}

std::string verdicts_json(const std::vector<PathVerdict>& verdicts) {
  std::string out = json_document_start();
  out += ",\"verdicts\":[";
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const PathVerdict& v = verdicts[i];
    const bool conflict = v.kind == PathOutcome::kConflict;
    if (i > 0) out.push_back(',');
    // A named variable is needed because the string_view points at it while the string is written.
    const char letter = verdict_letter(v.kind);
    out += "{\"status\":";
    write_json_string(std::string_view(&letter, 1), out);
    out += ",\"path\":";
    write_json_string(render_detail::lossy_path(v.path), out);
    out += ",\"base\":";
    // Follows the porcelain rule: rows other than conflicts get null for both ids. A conflict can
    // still have one null side when that id is absent.
    write_opt_oid(conflict ? v.base : std::nullopt, out);
    out += ",\"incoming\":";
    write_opt_oid(conflict ? v.incoming : std::nullopt, out);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace varn::cli
