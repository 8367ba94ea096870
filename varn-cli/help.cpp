/*
 * Builds help by cutting lines out of a single usage text, so the layout of that text is a
 * contract: a verb line starts with two blanks and `varn `, and two blanks end its synopsis. Verb
 * help picks the lines of one verb, narrows them by the first word that is not a flag, and adds
 * the flags of the matching row or leaf; with no line to show, printing falls back to the general
 * help. Unknown words are matched against the sorted verb names, first by prefix and then by edit
 * distance.
 */
#include "varn-cli/help.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/usage_text.hpp"
#include "varn-cli/version.hpp"

namespace varn::cli {

namespace {

// Splits at line feeds and keeps empty lines, so empty text gives one empty line and a final line
// feed gives an empty last line. The views point into `text`, which must outlive them.
std::vector<std::string_view> usage_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With a carriage return left on, a CRLF line would fail the `ends_with` test for aliases in
    // `verb_help_text`.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The n-th (0-based) blank-separated word.
std::optional<std::string_view> nth_word(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::string_view word : WordList(text)) {
    if (i++ == n) return word;
  }
  return std::nullopt;
}

// Keeps placeholders such as `<verb>` and capitalised words such as `Log` from passing as verbs.
bool is_verb_word(std::string_view word) {
  if (word.empty() || word.front() < 'a' || word.front() > 'z') return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Decodes UTF-8 into scalar values; a byte that starts no valid sequence stands for itself.
std::vector<std::uint32_t> scalars(std::string_view text) {
  std::vector<std::uint32_t> out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = bytes[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot lead, such as
    // a stray continuation byte.
    std::size_t len = b < 0x80             ? 1
                      : (b & 0xE0) == 0xC0 ? 2
                      : (b & 0xF0) == 0xE0 ? 3
                      : (b & 0xF8) == 0xF0 ? 4
                                           : 0;
    // The shift leaves just the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and
    // the loop below makes it (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? b : len == 0 ? 0 : (b & (0x7Fu >> len));
    // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t j = 1; ok && j < len; ++j) {
      if ((bytes[i + j] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (bytes[i + j] & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000u + b);  // outside the scalar range, so it equals no real character
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The three `{}` are filled by position in `general_help_text`: the note, the page address, then
// the usage text.
constexpr std::string_view kGeneralHelp =
    "varn — source control where privacy is per-content, not per-repo\n\n{}\nwhat that covers, "
    "and what it does not: {}\n\n{}\n\ntelemetry (ADR 0074): OFF unless you run `varn telemetry "
    "on`. Off means no connection at all.\nOn means at most one report a day, after a verb "
    "finishes, never delaying one: the varn version,\nthe build target, a count per verb, and two "
    "bucket labels for repo size and open time — never a\npath, a message, a name, an argument, a "
    "timestamp or your machine-id. `varn telemetry show`\nprints exactly what would be sent, "
    "before you decide; `varn telemetry off` deletes the id.\n";

std::uint8_t write_help(std::string_view text) {
  const WriteResult written = write_stdout_text(text);
  return stdout_exit_status(written, 0);
}

}  // namespace

std::optional<std::string_view> usage_line_synopsis(std::string_view line) {
  // The prefix is exactly 7 bytes, so a bare `  varn ` gives an empty synopsis rather than none.
  if (line.size() < 7 || !line.starts_with("  varn ")) return std::nullopt;
  std::string_view rest = line.substr(7);
  const std::size_t end = rest.find("  ");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

std::optional<std::string_view> usage_line_verb(std::string_view line) {
  const auto synopsis = usage_line_synopsis(line);
  if (!synopsis) return std::nullopt;
  const auto verb = nth_word(*synopsis, 0);
  if (!verb || !is_verb_word(*verb)) return std::nullopt;
  return verb;
}

std::string general_help_text(std::string_view usage_text) {
  return fmt::format(fmt::runtime(kGeneralHelp), kAlphaNote, kAlphaPageUrl, usage_text);
}

std::optional<std::string> verb_help_text(std::string_view usage_text, std::string_view verb,
                                          const ArgSpec* spec, std::span<const std::string> words) {
  std::optional<std::string_view> sub;
  // Finds the sub-verb while stepping over flag values: in `--name gc`, `gc` belongs to `--name`
  // and narrows nothing. Without a spec no flag is known to take a value, so the word after a flag
  // counts.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!looks_like_flag(words[i])) {
      sub = words[i];
      break;
    }
    if (spec && spec_takes_value(*spec, words[i])) ++i;
  }

  std::vector<std::string_view> lines;
  for (std::string_view line : usage_lines(usage_text)) {
    if (usage_line_verb(line) == verb) lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;

  const ArgSpec* flag_spec = spec;
  if (sub) {
    std::vector<std::string_view> kept;
    for (std::string_view line : lines) {
      // The dereference holds because each line here already passed `usage_line_verb`, which needs
      // a synopsis. Word 0 is the verb, so word 1 is the sub-verb.
      if (nth_word(*usage_line_synopsis(line), 1) == *sub) kept.push_back(line);
    }
    // A sub-verb that is another verb's alias shows that verb's line (`lane list` is `lanes`).
    if (kept.empty()) {
      const std::string alias = fmt::format("(alias: varn {} {})", verb, *sub);
      for (std::string_view line : usage_lines(usage_text)) {
        if (line.ends_with(alias)) kept.push_back(line);
      }
    }
    // A word that matches no line, such as the revision in `log HEAD`, leaves all the verb's lines
    // in place. The leaf lookup below is independent, so a leaf without a usage line still brings
    // its own flags.
    if (!kept.empty()) lines = std::move(kept);
    if (const ArgSpec* leaf = find_leaf(leaves_of(verb), *sub)) flag_spec = leaf;
  }

  std::string out = "usage:\n";
  out += fmt::format("{}", fmt::join(lines, "\n"));
  out += "\n";
  if (flag_spec) {
    const std::vector<std::string_view> accepted = spec_accepted_flags(*flag_spec);
    if (accepted.empty()) {
      out += fmt::format("\n`varn {}` takes no flags (besides -h/--help)\n", flag_spec->verb);
    } else {
      out += fmt::format("\n`varn {}` accepts: {}\n", flag_spec->verb, fmt::join(accepted, ", "));
    }
  }
  out += "\nrun `varn --help` for every verb\n";
  return out;
}

std::uint8_t print_general_help() {
  return write_help(general_help_text(kUsageText));
}

std::uint8_t print_verb_help(std::string_view verb, const ArgSpec* spec,
                             std::span<const std::string> words) {
  const auto text = verb_help_text(kUsageText, verb, spec, words);
  if (!text) return print_general_help();
  return write_help(*text);
}

std::span<const std::string_view> all_verb_names() {
  // Built once on first use and kept for the rest of the process, so the returned span stays
  // valid. The sort also settles ties between suggestions, since the first name wins.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const CommandSpec& row : COMMANDS) out.push_back(row.verb);
    out.push_back("bisect");
    out.push_back("help");
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

std::size_t osa_distance(std::string_view a_text, std::string_view b_text) {
  const std::vector<std::uint32_t> a = scalars(a_text);
  const std::vector<std::uint32_t> b = scalars(b_text);
  const std::size_t m = b.size();
  // Three rows of the table (two back for a swap), not the whole of it.
  std::vector<std::size_t> before(m + 1), previous(m + 1), row(m + 1);
  // Row 0: turning an empty prefix into the first j scalars of `b` takes j insertions. If `a` is
  // empty this row is the answer.
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      // The adjacent swap. For `lgo` and `log` at i = j = 3, `before[1]` is 0 (`l` against `l`),
      // so the swap costs 1 in all.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the buffers so that `before` and `previous` hold the last two finished rows; `row`
    // gets the oldest one, which the next pass overwrites. After the final rotation the result is
    // in `previous`, not `row`.
    std::swap(before, previous);
    std::swap(previous, row);
  }
  return previous[m];
}

namespace {

// The largest distance at which a verb name is still suggested for a word of `word_len` scalars.
std::size_t help_suggestion_threshold(std::size_t word_len, std::size_t name_len) {
  // A third of the longer length, rounded up: 3 scalars allow 1 edit, 6 allow 2, 10 allow 4.
  return std::max<std::size_t>((std::max(word_len, name_len) + 2) / 3, 1);
}

}  // namespace

std::string unknown_command(UnknownWording wording, std::string_view word) {
  const std::string base = wording == UnknownWording::kDispatch
                               ? fmt::format("unknown command '{}'", word)
                               : fmt::format("no help for '{}'", word);
  std::optional<std::string_view> suggestion;
  // Every name starts with the empty word, so without this check an empty word would get the
  // shortest verb suggested.
  if (!word.empty()) {
    for (std::string_view name : all_verb_names()) {
      if (name.starts_with(word) && (!suggestion || name.size() < suggestion->size())) {
        suggestion = name;
      }
    }
  }
  if (!suggestion) {
    const std::size_t word_len = scalars(word).size();
    // The distance is at least the difference in length. When that alone puts every name past
    // its threshold, whichever name is nearest is past its own too and nothing is suggested:
    // a word far longer than any verb is answered without measuring it against each.
    const bool any_in_reach = std::ranges::any_of(all_verb_names(), [&](std::string_view name) {
      const std::size_t name_len = scalars(name).size();
      const std::size_t apart = word_len > name_len ? word_len - name_len : name_len - word_len;
      return apart <= help_suggestion_threshold(word_len, name_len);
    });
    if (any_in_reach) {
      std::optional<std::size_t> best;
      for (std::string_view name : all_verb_names()) {
        const std::size_t distance = osa_distance(word, name);
        if (!best || distance < *best) {
          best = distance;
          suggestion = name;
        }
      }
      // Only the nearest name is held to its threshold; a longer name further away is not tried
      // instead. `best` is set here because `any_in_reach` implies at least one name.
      if (*best > help_suggestion_threshold(word_len, scalars(*suggestion).size()))
        suggestion.reset();
    }
  }
  if (suggestion) {
    return fmt::format("{} — did you mean `varn {}`?\n\nrun `varn --help` for every verb", base,
                       *suggestion);
  }
  return base + "\n\nrun `varn --help` for every verb";
}

std::string VersionOutcome::render(OutputMode mode) const {
  if (mode == OutputMode::kJson) {
    std::string out = json_document_start();
    // Starts with a comma because the document start has already opened the object and written the
    // contract number.
    out += ",\"version\":";
    write_json_string(kVersion, out);
    out += "}\n";
    return out;
  }
  return fmt::format("{} {}\n", kProgram, kVersion);
}

}  // namespace varn::cli
