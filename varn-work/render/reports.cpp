/*
 * Builds report texts by appending formatted lines to a string that is returned by value. No
 * function keeps state between calls, so they can be used in any order. Text taken from records,
 * such as paths, subjects and file lines, is caged before it is appended here, so a control
 * character shows as a visible mark instead of acting on the terminal. The path list writers build
 * on one another, and merge_report_entries produces the entries that write_path_value_rows prints.
 */
#include "varn-work/render/reports.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "varn-codec/reserved_role.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/render/path_rows.hpp"
#include "varn-work/render/shell_words.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Caps the pruned paths and the captured edits alike, so 12 edits print as ten paths and "… and 2
// more".
constexpr std::size_t kPrunedShown = 10;
constexpr std::size_t kReferencesShown = 3;

// The first eight hex digits of an id. Two different ids can print alike, so the result is for
// reading, not for lookup or comparison.
std::string short_hex(const codec::Oid& id) {
  return render_detail::hex8(id.span());
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The return after it covers values outside the enum.
std::string_view outcome_word(PathOutcome outcome) {
  switch (outcome) {
    case PathOutcome::kConverged:
      return "converged";
    case PathOutcome::kMerged:
      return "merged";
    case PathOutcome::kRelayed:
      return "relayed (sealed — you lack the key)";
    case PathOutcome::kConflict:
      return "conflict (needs resolution)";
  }
  return "converged";
}

// Ends without a newline, so render_whoami adds one after it. It stands in for the paste-ready
// command when the key's record does not confirm the name.
constexpr std::string_view kShareNote =
    "  Share the key alone — `varn whoami --pubkey` prints it with no name\n"
    "  attached. The peer verifies it out-of-band and chooses the nickname they\n"
    "  will grant to: `varn peer add <their-name-for-you> <key>`.";

}  // namespace

// Brings the paths to slash form first, then leaves caging and layout to the string overload. The
// two differ in that step alone: strings skip to_slash_path and so keep their backslashes.
std::string write_path_list(std::span<const std::filesystem::path> paths, std::string_view indent) {
  std::vector<std::string> slash;
  slash.reserve(paths.size());
  for (const auto& p : paths) slash.push_back(to_slash_path(p));
  return write_path_list(std::span<const std::string>(slash), indent);
}

std::string write_path_list(std::span<const std::string> paths, std::string_view indent) {
  std::string out;
  for (const std::string& p : paths) {
    out += indent;
    out += cage_control_chars(p);
    out += '\n';
  }
  return out;
}

std::string write_capped_path_list(std::span<const std::string> paths, std::string_view indent,
                                   std::size_t shown) {
  // first() has undefined behaviour for a count above the span's size, hence the min. The
  // subtraction in the next statement runs only when there are more paths than shown, so the
  // unsigned result cannot wrap.
  std::string out = write_path_list(paths.first(std::min(paths.size(), shown)), indent);
  if (paths.size() > shown) out += fmt::format("{}… and {} more\n", indent, paths.size() - shown);
  return out;
}

std::string render_op_outcome(const OpOutcome& outcome) {
  std::vector<std::string> heads;
  for (const auto& h : outcome.heads) heads.push_back(short_hex(h));
  // Without any head the line shows "∅", so it does not break off after the word "head".
  const std::string heads_text = heads.empty() ? "∅" : render_detail::join(heads, ", ");
  std::string out =
      fmt::format("{} — now at op {}, head {}\n", outcome.label, outcome.op_number, heads_text);
  if (outcome.working) out += fmt::format("  working change {}\n", short_hex(*outcome.working));
  const std::size_t n = outcome.pruned.size();
  if (n > 0) {
    out += fmt::format("  pruned {} path{} off disk:\n", n, plural_s(n));
    // Pruned paths are filesystem paths, which write_capped_path_list does not take, so the same
    // cap and closing count are spelled out here. A change to the layout of the "more" line has to
    // be made in both places.
    out += write_path_list(std::span(outcome.pruned).first(std::min(n, kPrunedShown)), "    ");
    if (n > kPrunedShown) out += fmt::format("    … and {} more\n", n - kPrunedShown);
  }
  // The optional is tested before the arrow is used. A record that is present but lists no paths
  // prints nothing, so a line about 0 edits cannot appear.
  if (const auto& edits = outcome.edits_off_disk; edits && !edits->paths.empty()) {
    const std::size_t count = edits->paths.size();
    out +=
        fmt::format("  took {} captured edit{} of {} {} off disk:\n", count, plural_s(count),
                    edits->working_change ? "working change" : "change", short_hex(edits->working));
    out += write_capped_path_list(edits->paths, "    ", kPrunedShown);
    // back_at is the operation to restore, which can differ from the op number in the report's
    // first line: after an undo that line may say op 4 while this one says 5.
    out += fmt::format("  `varn op restore {}` brings {} back\n", edits->back_at,
                       count == 1 ? "it" : "them");
  }
  return out;
}

std::string write_path_value_rows(std::span<const PathOutcomeEntry> entries) {
  std::string out;
  for (const auto& e : entries) {
    out += "  ";
    // Caging comes before padding, so the width is measured on the text that is printed. A name
    // wider than 24 columns is not cut, and the blank added separately keeps it apart from the
    // outcome word.
    out += pad_right(cage_control_chars(to_slash_path(e.path)), 24);
    out += ' ';
    out += outcome_word(e.outcome);
    out += '\n';
  }
  return out;
}

// Maps case by case instead of casting, so the numeric values of the two enums need not agree.
PathOutcome verdict_outcome(core::ReportKind kind) {
  switch (kind) {
    case core::ReportKind::kConverged:
      return PathOutcome::kConverged;
    case core::ReportKind::kMerged:
      return PathOutcome::kMerged;
    case core::ReportKind::kRelayed:
      return PathOutcome::kRelayed;
    case core::ReportKind::kConflict:
      return PathOutcome::kConflict;
  }
  return PathOutcome::kConverged;
}

// Keeps the report's iteration order, which is then the order of the printed rows.
std::vector<PathOutcomeEntry> merge_report_entries(const core::MergeReport& verdicts) {
  std::vector<PathOutcomeEntry> entries;
  entries.reserve(verdicts.size());
  for (const auto& [path, row] : verdicts) {
    entries.push_back(PathOutcomeEntry{std::filesystem::path(path), verdict_outcome(row.kind)});
  }
  return entries;
}

// A plain role is shown as it stands, and a reserved record is put into words. Both then go
// through the same steps: cut to the first line, mark what was cut, cage.
std::string render_landmark_line(std::string_view role) {
  const codec::ReservedRole parsed = codec::parse_reserved_role(role);
  std::string text;
  switch (parsed.kind) {
    case codec::ReservedRoleKind::NotReserved:
      text = std::string(role);
      break;
    case codec::ReservedRoleKind::Landmark: {
      // The dereference relies on the parser setting landmark whenever it reports this kind. The
      // Note case relies on note in the same way.
      const codec::LandmarkRecord& l = *parsed.landmark;
      text = l.retire ? fmt::format("landmark \"{}\" — retired", l.name)
                      : fmt::format("landmark \"{}\" — note: {}", l.name, l.text);
      break;
    }
    case codec::ReservedRoleKind::Note:
      // An empty text is how a note record says that the note was taken away, so it gets its own
      // wording.
      text = parsed.note->text.empty() ? std::string("note removed") : "note: " + parsed.note->text;
      break;
    case codec::ReservedRoleKind::Reserved:
      text = "reserved record (not a role)";
      break;
  }
  // A line feed that only ends the text starts no further line, so it earns no ellipsis.
  std::string shown(first_line(text));
  // Searches the whole text, because shown has already lost its line feed. For "reviewed\r\n" the
  // feed is at index 9 of 10 characters, and 10 < 10 fails, so no ellipsis is added. For "two\n\n"
  // it is at 3 of 5, and 4 < 5 adds one.
  const std::size_t lf = text.find('\n');
  if (lf != std::string::npos && lf + 1 < text.size()) shown += " …";
  // Caging is the last step because first_line and find need the raw line feed.
  return cage_received_text(shown);
}

// The empty check must stay first, as the comparison dereferences previous. Equality is that of
// Visibility, so a restricted list with the same holders in another order counts as changed.
VisibilityTransition visibility_transition(const std::optional<codec::Visibility>& previous,
                                           const codec::Visibility& current) {
  if (!previous) return {VisibilityTransition::Kind::kNew, std::nullopt, current};
  if (*previous == current) return {VisibilityTransition::Kind::kUnchanged, previous, current};
  return {VisibilityTransition::Kind::kChanged, previous, current};
}

std::string render_whoami(const WhoamiFacts& f) {
  const std::string key = cage_control_chars(f.public_key_text);
  // Returns before the name record is looked at, so this form carries no name and no warning, and
  // its output is the key line alone.
  if (f.pubkey_only) return key + "\n";
  const std::string name = cage_control_chars(f.name);
  std::string out = fmt::format("identity: {}\npubkey:   {}\n\n", name, key);
  switch (f.key_name.kind) {
    // The one case that prints a command to copy. The other two explain why there is none and
    // append kShareNote.
    case KeyNameRecord::Kind::kMatches:
      // The key line holds blanks: quoted, the command pastes as printed.
      out += fmt::format("share with peers:  varn peer add {} {}\n", paste_ready_word(f.name),
                         paste_ready_word(f.public_key_text));
      break;
    case KeyNameRecord::Kind::kOtherName: {
      const std::string recorded = cage_control_chars(f.key_name.other_name);
      out += fmt::format(
          "⚠ this name and this key do not go together. The key records that it was\n"
          "  minted for \"{}\"; .varn/identity now says \"{}\". varn cannot\n"
          "  vouch for the pair, so it prints no paste-ready `varn peer add` — pasting\n"
          "  one would bind a peer's nickname to a key that is not the one they mean,\n"
          "  and every grant they then issued would seal to the wrong identity, quietly\n"
          "  (ADR 0015: the grantee is the pubkey, never the name).\n",
          recorded, name);
      out += '\n';
      out += kShareNote;
      out += '\n';
      out += fmt::format(
          "  To make the pair coherent again: put \"{}\" back in .varn/identity,\n"
          "  or run `varn id rotate` to mint a key under this name. Renaming swapped the\n"
          "  label only — the Keyring is untouched and still holds every content key this\n"
          "  repo minted (ADR 0003).\n",
          recorded);
      break;
    }
    case KeyNameRecord::Kind::kNoName:
      out += fmt::format(
          "⚠ this key carries no record of the name it belongs to, so varn cannot vouch\n"
          "  that \"{}\" is the right label for it, and prints no paste-ready `varn\n"
          "  peer add` (ADR 0015: the grantee is the pubkey, never the name).\n",
          name);
      out += '\n';
      out += kShareNote;
      out += '\n';
      break;
  }
  return out;
}

std::string render_conflict(const ConflictRecord& record, bool published) {
  std::string out =
      fmt::format("conflict at {}\n", cage_control_chars(codec::to_slash_path(record.path)));
  // Draws one side as an ordinary path row with its content indented beneath. It appends to out
  // through the capture, so the order of the calls below is the order of the sections.
  auto side = [&](std::string_view name, const ConflictSide& s) {
    PathChange change;
    change.path = record.path;
    change.delta_class = DeltaClass::kModified;
    change.visibility = s.visibility;
    change.address = s.address;
    // Absent content means that this identity cannot open the side. The row then says so, and the
    // lambda returns after it because there is nothing to list.
    change.sealed = !s.content.has_value();
    change.published = published;
    out += fmt::format("\n  {}:\n{}\n", name, render_path_row(change));
    if (!s.content) return;
    // Binary as the content comparison judges it: not UTF-8, or holding a zero byte.
    if (codec::find_utf8_fault(*s.content) ||
        std::ranges::find(*s.content, std::uint8_t{0}) != s.content->end()) {
      out += fmt::format("    ({} bytes of binary content)\n", s.content->size());
      return;
    }
    // Lines are split before they are caged. Caging the whole content first would turn its line
    // feeds into visible marks and leave nothing to split on.
    for (const std::string& line : split_lines(*s.content)) {
      out += "    ";
      out += cage_control_chars(line);
      out += '\n';
    }
  };
  if (record.base) side("base", *record.base);
  side("ours", record.ours);
  side("theirs", record.theirs);
  return out;
}

std::string render_missing_objects(const MissingObjectRecord& record) {
  // The missing address is written in full, unlike the versions that refer to it, which are
  // shortened to eight digits. With no references this line is the whole result.
  std::string out = fmt::format("missing: {}\n", codec::hex_encode(record.address.span()));
  const std::size_t n = record.references.size();
  for (std::size_t i = 0; i < std::min(n, kReferencesShown); ++i) {
    const MissingReference& r = record.references[i];
    // Only the subject's first line is used, so a longer message cannot break the row.
    out += fmt::format("    referenced by {} \"{}\" at {}\n", short_hex(r.version),
                       cage_control_chars(first_line(r.subject)),
                       cage_control_chars(codec::to_slash_path(r.path)));
  }
  // With four references, three are listed and the line says 1 more.
  if (n > kReferencesShown) {
    out += fmt::format("    ... and {} more reference(s)\n", n - kReferencesShown);
  }
  return out;
}

}  // namespace varn::work
