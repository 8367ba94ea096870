/*
 * Builds the seek verb's contract as one JSON string, appended piece by piece to a single buffer.
 * The flags come from the verb's row in the command table; the row's two flag lists are each
 * written twice with opposite filters, so a flag lands either in the normal part or in the
 * maintenance part. The helpers write their own brackets and the commas between items, while
 * seek_schema supplies the keys and the commas between members. The samples run the answer and
 * error writers on fixed data, so they follow any change in those writers' format.
 */
#include "varn-cli/verbs/seek/seek_schema.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "varn-cli/commands.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/seek/seek_render.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_heads.hpp"

namespace varn::cli {

namespace {

// The size is spelled out: a seventh code will not compile until it is raised, while a size raised
// alone would put an empty string in the contract.
constexpr std::array<std::string_view, 6> kSeekVerbCodes = {"conflicting_flags", "read_is_bytes",
                                                            "no_identity",       "multi_head",
                                                            "bad_revision",      "no_such_remote"};
constexpr std::array<std::string_view, 4> kSeekSharedCodes = {"no_repo", "unknown_flag",
                                                              "bad_flag_value", "error"};

// A porcelain row's leading letter and its field names, in field order.
struct SeekLetterFields {
  std::string_view letter;
  // Refers to the braced list without owning it. The values live for the schema_letters call that
  // spells them out, so do not store a copy beyond it.
  std::initializer_list<std::string_view> fields;
};

// Splits flags by exact spelling. A new maintenance flag must be added here, or it is listed among
// the normal flags.
bool schema_gc_only(std::string_view flag) {
  return flag == "--gc" || flag == "--cap" || flag == "--dry-run" || flag == "--older-than";
}

void schema_string_list(const WordList& words, bool gc_only, std::string& out) {
  out += '[';
  bool first = true;
  for (const std::string_view word : words) {
    // The skip comes before the comma logic, so a filtered word leaves no stray comma: with
    // gc_only false, {"--gc", "--a"} gives ["--a"].
    if (schema_gc_only(word) != gc_only) continue;
    if (!first) out += ',';
    first = false;
    write_json_string(word, out);
  }
  out += ']';
}

void schema_code_list(std::span<const std::string_view> codes, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(codes[i], out);
  }
  out += ']';
}

void schema_letters(std::initializer_list<SeekLetterFields> letters, std::string& out) {
  out += '{';
  bool first_letter = true;
  for (const SeekLetterFields& letter : letters) {
    if (!first_letter) out += ',';
    first_letter = false;
    write_json_string(letter.letter, out);
    out += ":[";
    bool first_field = true;
    for (const std::string_view field : letter.fields) {
      if (!first_field) out += ',';
      first_field = false;
      write_json_string(field, out);
    }
    out += ']';
  }
  out += '}';
}

// Sets the leading bytes in order; the prefix must not be longer than an Oid.
codec::Oid schema_head_id(std::initializer_list<std::uint8_t> prefix) {
  codec::Oid id;
  std::size_t i = 0;
  for (const std::uint8_t byte : prefix) id[i++] = byte;
  return id;
}

// An answer read from a forge's cache inside the window; the host is a name reserved for
// examples.
SeekAnswer schema_example_answer(HitShape shape) {
  SeekAnswer answer;
  // Constants instead of a clock reading, so the sample does not vary between runs.
  answer.freshness = Freshness::from_cache(12, 1700000000);
  answer.kind = SeekTargetKind::kVarnRemote;
  answer.spelling = "origin";
  answer.resolved = "varn+https://forge.example/ns/repo";
  std::string id;
  for (int i = 0; i < 32; ++i) id += "ab";
  answer.at = {id};
  SeekRow row{id, "docs/plan.md", "internal", {clip_hit(2, "needle here", std::nullopt)}};
  // The lines sample carries two hits, the counts sample the first alone.
  if (shape == HitShape::kLines)
    row.hits.push_back(clip_hit(9, "a line longer than the budget", 6));
  answer.rows.push_back(std::move(row));
  answer.reader = "alice";
  answer.skipped_sealed = 1;
  answer.truncated = false;
  answer.shape = shape;
  return answer;
}

}  // namespace

std::span<const std::string_view> seek_verb_codes() {
  return kSeekVerbCodes;
}
std::span<const std::string_view> seek_shared_codes() {
  return kSeekSharedCodes;
}

std::string seek_schema() {
  const CommandSpec* row = find_row("seek");
  if (row == nullptr) varn::invariant_broken("the seek row is missing from the command table");
  std::string out = json_document_start();
  // The leading comma relies on json_document_start leaving an object open with a member already
  // in it. The closing "}}" ends the example, then that object.
  out += ",\"verb\":\"seek\",\"flags\":{\"valued\":";
  schema_string_list(row->value_flags, false, out);
  out += ",\"bare\":";
  schema_string_list(row->switch_flags, false, out);
  out += ",\"pathspec\":";
  schema_string_list(kPathspecGroup.value_flags, false, out);
  out += "},\"maintenance\":{\"valued\":";
  schema_string_list(row->value_flags, true, out);
  out += ",\"bare\":";
  schema_string_list(row->switch_flags, true, out);
  out += ",\"porcelain\":";
  schema_letters({{"G", {"kind", "bytes", "refreshed", "action", "reason", "target"}},
                  {"H", {"before", "after", "removed"}}},
                 out);
  out += "},\"porcelain\":";
  schema_letters({{"P", {"change", "visibility", "path"}},
                  {"T", {"line", "text"}},
                  {"C", {"line", "text"}},
                  {"N", {"hits"}},
                  {"S", {"skipped_sealed", "flags"}}},
                 out);
  out += ",\"verb_codes\":";
  schema_code_list(kSeekVerbCodes, out);
  out += ",\"shared_codes\":";
  schema_code_list(kSeekSharedCodes, out);
  out += ",\"example\":{\"answer\":";
  out += seek_answer_json(schema_example_answer(HitShape::kLines));
  out += ",\"counted\":";
  out += seek_answer_json(schema_example_answer(HitShape::kCounts));
  out += ",\"refusal\":";
  const std::array<SeekHead, 2> heads = {
      SeekHead{schema_head_id({0x0f, 0x9b, 0xb5, 0x80, 0x2b, 0x85}), "fork B"},
      SeekHead{schema_head_id({0x2e, 0x49, 0x6b, 0x09, 0x3a, 0x6c}), "seal"}};
  out += error_json(multi_head_error("origin", heads));
  out += "}}";
  return out;
}

}  // namespace varn::cli
