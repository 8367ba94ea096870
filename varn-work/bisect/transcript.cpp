/*
 * Writes a bisect session out as lines of `varn bisect` commands and reads such lines back as
 * directives. The parser skips blank and `#` lines and gives each other line to a helper, which
 * returns a directive or a bare message; the parser then adds the line number and the caged line
 * to that message. The words in force for good and bad pass from line to line: they start as the
 * defaults and a `terms` line replaces them, so the order of lines matters in both directions.
 */
#include "varn-work/bisect/transcript.hpp"

#include <fmt/format.h>

#include "varn-codec/plain_text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// One line's directive, or the message its error is wrapped around.
std::expected<BisectDirective, std::string> bisect_transcript_directive(std::string_view line,
                                                                        BisectTerms& current) {
  std::vector<std::string_view> words = codec::split_white_space(line);
  std::size_t at = 0;
  // Both leading words are optional, but in this order: `varn bisect good`, `bisect good` and
  // `good` all leave `at` on `good`, while `bisect varn start` leaves it on `varn`, which then
  // fails as a directive.
  if (at < words.size() && words[at] == "varn") ++at;
  if (at < words.size() && words[at] == "bisect") ++at;
  if (at == words.size()) {
    return std::unexpected(fmt::format(
        "'{}' has no directive — a line is blank, a `#` comment, or `varn bisect <word> "
        "[args...]`",
        cage_echo(line)));
  }
  const std::string_view word = words[at];
  // Cannot wrap, since the return above leaves `at` below the word count. For `terms old new` it
  // is 3 - 0 - 1 = 2.
  const std::size_t more = words.size() - at - 1;
  BisectDirective directive;
  if (word == "start") {
    if (more != 0) return std::unexpected(std::string("`start` takes no arguments"));
    directive.kind = BisectDirective::Kind::kStart;
    return directive;
  }
  if (word == "terms") {
    if (more != 2) {
      return std::unexpected(fmt::format(
          "`terms` takes exactly two words (the good one then the bad one), got {}", more));
    }
    auto terms = validate_terms(words[at + 1], words[at + 2]);
    if (!terms) return std::unexpected(std::move(terms.error()));
    directive.kind = BisectDirective::Kind::kTerms;
    // The copy has to come before the move below, or the directive would hold moved-from words.
    directive.terms = *terms;
    current = std::move(*terms);
    return directive;
  }
  // Reads the word under the terms set by earlier lines, so `old <id>` fails here unless `terms
  // old new` came first. `skip` takes this path too.
  const std::optional<Verdict> verdict = classify_verdict_word(word, current);
  if (!verdict) {
    return std::unexpected(fmt::format(
        "'{}' is not a bisect directive — expected start, terms, {}, {} or skip. A word renamed "
        "by `terms` only reads as a mark *after* the `terms` line that names it",
        cage_echo(word), current.good_word, current.bad_word));
  }
  if (more != 1) {
    return std::unexpected(
        fmt::format("`{}` takes exactly one change id, got {}", cage_echo(word), more));
  }
  const std::string_view id_text = words[at + 1];
  // A prefix or `HEAD` means something else on the machine that replays the file.
  const std::optional<codec::Oid> id = codec::parse_hex_id<codec::Oid>(id_text);
  if (!id) {
    return std::unexpected(fmt::format(
        "'{}' is not a full version id — a transcript names changes by their 64 hex digits, "
        "never by a prefix or `HEAD`, because it is read on a machine where neither means what "
        "it meant here",
        cage_echo(id_text)));
  }
  directive.kind = BisectDirective::Kind::kMark;
  directive.verdict = *verdict;
  directive.id = *id;
  return directive;
}

}  // namespace

std::string write_bisect_transcript(const BisectState& state) {
  std::string out = "# varn bisect log — replay with `varn bisect replay <file>`\n";
  out += "varn bisect start\n";
  const BisectTerms& terms = state.terms;
  // Must precede the marks, which are written in the renamed words: the parser would reject them
  // before this line.
  if (!terms_are_default(terms)) {
    out += fmt::format("varn bisect terms {} {}\n", terms.good_word, terms.bad_word);
  }
  if (state.bad) {
    out += fmt::format("varn bisect {} {}\n", terms.bad_word, codec::hex_encode(*state.bad));
  }
  for (const codec::Oid& id : state.goods) {
    out += fmt::format("varn bisect {} {}\n", terms.good_word, codec::hex_encode(id));
  }
  for (const codec::Oid& id : state.skips) {
    out += fmt::format("varn bisect skip {}\n", codec::hex_encode(id));
  }
  return out;
}

std::expected<std::vector<BisectDirective>, std::string> parse_bisect_transcript(
    std::string_view text) {
  std::vector<BisectDirective> directives;
  BisectTerms current = default_bisect_terms();
  std::uint64_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Counted before the skip below, so the number in an error matches the file. The loop has no
    // step of its own; `next_line` advances `pos`.
    ++number;
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    auto directive = bisect_transcript_directive(line, current);
    if (!directive) {
      return std::unexpected(
          fmt::format("line {}: {}\n  {}", number, directive.error(), cage_echo(line)));
    }
    directive->line = number;
    directives.push_back(std::move(*directive));
  }
  if (directives.empty()) {
    return std::unexpected(std::string(
        "this file holds no bisect directives — an empty or all-comment transcript is refused "
        "rather than read as a session with no marks"));
  }
  return directives;
}

}  // namespace varn::work
