/*
 * Turns blame attributions into rows and prints those rows in three shapes. Attributions are first
 * numbered by their place in the whole file, then joined with the file's text and with the change,
 * author and name looked up in the engine, which gives one `BlameRow` per line. `BlameOutcomeImpl`
 * owns the finished `BlameOutcome` and picks a shape only when it is rendered, so the engine is
 * not needed by then. The human shape cages control characters, while the porcelain shape writes
 * path and text as they are and the JSON shape passes them through the JSON string writer.
 */
#include "varn-cli/verbs/blame/blame_rows.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/json.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// The result doubles as the flag in the machine shapes, so these words are part of the contract. A
// plain origin gives an empty string, which the row builder takes as no flag at all.
std::string blame_flag_of(BlameOrigin origin) {
  switch (origin) {
    case BlameOrigin::kSealed:
      return "sealed";
    case BlameOrigin::kBoundary:
      return "boundary";
    case BlameOrigin::kDisplaced:
      return "displaced";
    case BlameOrigin::kOrigin:
      break;
  }
  return {};
}

std::string blame_human(const BlameOutcome& outcome) {
  if (outcome.human_text) return *outcome.human_text;
  std::string out;
  for (const BlameRow& row : outcome.rows) {
    // The text and the name came from files and peers: they must not drive the terminal.
    out += pad_right(row.label, 8);
    out += ' ';
    out += pad_right(cage_control_chars(row.name), 14);
    out += fmt::format(" {:>4}) ", row.line);
    out += cage_control_chars(row.text);
    out += '\n';
  }
  return out;
}

// One `B` row comes first, then an `L` row for each line, with `-` for every absent value so that
// the column count stays fixed. The line's text goes last because it may hold tabs itself: a
// reader must split off the first six fields and take the rest whole.
std::string blame_porcelain(const BlameOutcome& outcome) {
  std::string out = "B\t" + outcome.path + "\t";
  out += outcome.change ? codec::hex_encode(outcome.change->span()) : "-";
  out += "\t" + codec::hex_encode(outcome.version.span()) + "\t";
  out += join_comma_or_dash(outcome.flags) + "\n";
  for (const BlameRow& row : outcome.rows) {
    out += fmt::format("L\t{}\t", row.line);
    out += row.change ? codec::hex_encode(row.change->span()) : "-";
    out += '\t';
    out += row.version ? codec::hex_encode(row.version->span()) : "-";
    out += '\t';
    out += row.author ? codec::hex_encode(row.author->span()) : "-";
    out += '\t';
    out += join_comma_or_dash(row.flags);
    out += '\t';
    out += row.text;
    out += '\n';
  }
  return out;
}

void blame_json_change(const std::optional<codec::ChangeId>& change, std::string& out) {
  if (change) {
    write_json_hex(change->span(), out);
  } else {
    out += "null";
  }
}

// The document start already holds a first member, so each member added here begins with a comma.
// Absent ids and an empty name become `null`, never a missing member, so every line object has the
// same keys.
std::string blame_json(const BlameOutcome& outcome) {
  std::string out = json_document_start();
  out += ",\"path\":";
  write_json_string(outcome.path, out);
  out += ",\"change\":";
  blame_json_change(outcome.change, out);
  out += ",\"version\":";
  write_json_hex32(outcome.version.span(), out);
  out += ",\"flags\":";
  write_json_string_array(outcome.flags, out);
  out += ",\"lines\":[";
  bool first = true;
  for (const BlameRow& row : outcome.rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"line\":";
    write_json_u64(row.line, out);
    out += ",\"change\":";
    blame_json_change(row.change, out);
    out += ",\"version\":";
    write_json_opt_hex32(row.version ? std::optional(row.version->bytes) : std::nullopt, out);
    out += ",\"author\":";
    write_json_opt_hex32(row.author ? std::optional(row.author->bytes) : std::nullopt, out);
    out += ",\"name\":";
    if (row.name.empty()) {
      out += "null";
    } else {
      write_json_string(row.name, out);
    }
    out += ",\"flags\":";
    write_json_string_array(row.flags, out);
    out += ",\"text\":";
    write_json_string(row.text, out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

class BlameOutcomeImpl : public Outcome {
 public:
  explicit BlameOutcomeImpl(BlameOutcome outcome) : outcome_(std::move(outcome)) {}
  std::string render(OutputMode mode) const override { return render_blame(outcome_, mode); }
  std::optional<std::string> note() const override { return outcome_.note; }

 private:
  BlameOutcome outcome_;
};

}  // namespace

std::vector<NumberedAttribution> number_blame_lines(std::span<const LineAttribution> lines,
                                                    std::size_t first, std::size_t past) {
  std::vector<NumberedAttribution> numbered;
  for (std::size_t i = first; i < past; ++i) {
    numbered.push_back({i + 1, lines[i].version, lines[i].origin});
  }
  return numbered;
}

// `lines` must be the text of the whole file even when `numbered` covers only a part, because each
// row fetches its text by its number in the file.
std::vector<BlameRow> build_blame_rows(std::span<const NumberedAttribution> numbered,
                                       std::span<const std::string> lines,
                                       const core::Engine& engine, const AuthorNames& names) {
  std::vector<BlameRow> rows;
  rows.reserve(numbered.size());
  for (const NumberedAttribution& at : numbered) {
    BlameRow row;
    row.line = at.line;
    row.text = lines[at.line - 1];
    // A sealed line has no version to look up, so it leaves before the engine is asked and its
    // change, version, author and name all stay empty.
    if (at.origin == BlameOrigin::kSealed) {
      row.label = "<sealed>";
      row.flags = {"sealed"};
      rows.push_back(std::move(row));
      continue;
    }
    row.version = at.version;
    row.change = engine.graph_change_id(at.version);
    row.author = engine.graph_author_key(at.version);
    // The name is looked up by key, so a version without an author key keeps an empty name, which
    // JSON prints as `null`.
    if (row.author) row.name = author_display_name(names, *row.author);
    // The change id is preferred and the version is the fallback, so a version that carries no
    // change id still gets a label.
    const std::string short_id = row.change ? short_change(*row.change) : short_version(at.version);
    // The mark in front tells the origin in the human shape, where the flags are not printed: `^`
    // for boundary, `~` for displaced, nothing for a plain origin.
    row.label = (at.origin == BlameOrigin::kBoundary    ? "^"
                 : at.origin == BlameOrigin::kDisplaced ? "~"
                                                        : "") +
                short_id;
    if (std::string flag = blame_flag_of(at.origin); !flag.empty()) {
      row.flags.push_back(std::move(flag));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_blame(const BlameOutcome& outcome, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return blame_porcelain(outcome);
    case OutputMode::kJson:
      return blame_json(outcome);
    case OutputMode::kHuman:
      break;
  }
  return blame_human(outcome);
}

OutcomePtr blame_outcome(BlameOutcome outcome) {
  return std::make_unique<BlameOutcomeImpl>(std::move(outcome));
}

void write_json_string_array(std::span<const std::string> texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    write_json_string(texts[i], out);
  }
  out += ']';
}

}  // namespace varn::cli
