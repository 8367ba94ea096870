/*
 * Turns the grep flags and pattern into options and a matcher, then searches one object's bytes
 * and returns the lines to show. Options come first because the matcher copies its case and
 * whole-word settings from them, and search_content needs both. A literal needle is looked for
 * across the whole content at once where possible; regular expressions, inverted searches and
 * needles with a line feed go line by line. Either way the hits are ascending line spans, which
 * are then widened by the context counts. The caller owns the regex budget and passes it through
 * each search.
 */
#include "varn-cli/verbs/grep/grep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "varn-cli/verb_args.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/grep/regex_seam.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Word bytes are ASCII only. A byte of a multi-byte UTF-8 character is no word byte, so under -w
// the needle "caf" does match in "café".
bool grep_is_word_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Branch-free so that a block of 16 compares can be vectorized.
unsigned char grep_fold(unsigned char b) {
  // The subtraction wraps within a byte, so one compare tests both ends of the range: 'A' gives 0
  // and becomes 'a', while '@' gives 255 and stays. Bytes outside A to Z are unchanged, so folding
  // covers ASCII letters only.
  return static_cast<unsigned char>(b + (static_cast<unsigned char>(b - 'A') < 26u ? 32 : 0));
}

// Tests the bytes just outside the half-open range from start to end. The beginning and end of the
// line count as edges.
bool grep_word_edges(std::string_view line, std::size_t start, std::size_t end) {
  if (start > 0 && grep_is_word_byte(static_cast<unsigned char>(line[start - 1]))) return false;
  if (end < line.size() && grep_is_word_byte(static_cast<unsigned char>(line[end]))) return false;
  return true;
}

// Reads 16 bytes from both pointers, so the caller must have that many on each side. Differences
// are gathered with OR and judged once after the loop, with no early exit.
bool grep_block_equal_folded(const char* a, const char* b) {
  unsigned diff = 0;
  for (int i = 0; i < 16; ++i) {
    diff |= static_cast<unsigned>(grep_fold(static_cast<unsigned char>(a[i])) ^
                                  grep_fold(static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// The needle against the bytes at `at`, folded; 16 bytes at a time once the needle is long enough,
// the last block overlapping the one before it.
bool grep_equal_folded(const char* at, std::string_view needle) {
  const std::size_t n = needle.size();
  // Short needles are compared byte by byte, because the overlapping last block below would start
  // before the needle.
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i) {
      if (grep_fold(static_cast<unsigned char>(at[i])) !=
          grep_fold(static_cast<unsigned char>(needle[i]))) {
        return false;
      }
    }
    return true;
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!grep_block_equal_folded(at + i, needle.data() + i)) return false;
  }
  // For a needle of 20 bytes the loop compares 0 to 15 and stops with i at 16; this block then
  // compares 4 to 19. Comparing some bytes twice avoids a separate loop for the tail.
  return i == n || grep_block_equal_folded(at + n - 16, needle.data() + n - 16);
}

// The first start at or after `from` where the needle stands, or npos.
std::size_t grep_find(std::string_view hay, std::string_view needle, std::size_t from,
                      bool ignore_case) {
  // The sizes are compared first, since the subtraction would wrap for a needle longer than the
  // content. Past this check at least one start is possible.
  if (needle.size() > hay.size() || from > hay.size() - needle.size()) {
    return std::string_view::npos;
  }
  if (!ignore_case) {
    const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    // The pointer is turned into an offset from the beginning of hay, not from the place where the
    // search started.
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
  }
  // An empty needle stands at any position; returning here also keeps needle[0] below from being
  // read.
  if (needle.empty()) return from;
  const unsigned char first = grep_fold(static_cast<unsigned char>(needle[0]));
  const std::size_t last = hay.size() - needle.size();
  for (std::size_t s = from; s <= last; ++s) {
    // The first byte is tested alone, so most positions are rejected without the full comparison.
    if (grep_fold(static_cast<unsigned char>(hay[s])) == first &&
        grep_equal_folded(hay.data() + s, needle)) {
      return s;
    }
  }
  return std::string_view::npos;
}

// Tries occurrences until one satisfies the word rule. For -w "foo" in "foobar foo", the one at 0
// fails because 'b' follows; the search resumes at 1 and finds the one at 7, which ends with the
// line.
bool grep_fixed_matches(const GrepMatcher& matcher, std::string_view line) {
  const std::string_view needle = matcher.needle;
  for (std::size_t from = 0;; ++from) {
    const std::size_t s = grep_find(line, needle, from, matcher.ignore_case);
    if (s == std::string_view::npos) return false;
    if (!matcher.whole_word || grep_word_edges(line, s, s + needle.size())) return true;
    // The loop's increment moves on to s + 1, not past the needle, so overlapping occurrences are
    // tried too.
    from = s;
  }
}

std::string grep_count_refusal(std::string_view flag, std::string_view value) {
  return fmt::format(
      "{0} wants a number of lines, not '{1}' — a valued flag consumes the token after it, so "
      "`{0} <n>` must carry its count",
      flag, value);
}

// Separates three outcomes: an error for a missing or bad count, an empty optional when the flag
// is not given, and a number. grep_options relies on the difference between absent and 0.
std::expected<std::optional<std::uint64_t>, CliError> grep_count_flag(const VerbArgs& args,
                                                                      std::string_view flag) {
  const std::string bare = grep_count_refusal(flag, "");
  auto value = args.checked_flag_value(flag, bare);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint64_t>();
  auto count = grep_count(flag, **value);
  if (!count) return std::unexpected(std::move(count.error()));
  return std::optional<std::uint64_t>(*count);
}

// One line as the rows show it: ill-formed UTF-8 replaced, every trailing CR dropped.
std::string grep_line_text(std::string_view bytes) {
  std::string text = codec::utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// One line of the content: its index counts from 0, and end is the position of its line feed or of
// the content's end, so the line feed is not included.
struct GrepSpan {
  std::uint64_t index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Where each line begins and ends; the empty piece after a final line feed is no line.
std::vector<GrepSpan> grep_all_lines(std::string_view content) {
  std::vector<GrepSpan> lines;
  std::size_t start = 0;
  // For "a\nb\n" the spans are 0 to 1 and 2 to 3; start then equals the size and the loop ends. An
  // empty line in the middle is still listed.
  while (start < content.size()) {
    const void* nl = std::memchr(content.data() + start, '\n', content.size() - start);
    const std::size_t end =
        nl == nullptr ? content.size()
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - content.data());
    lines.push_back({lines.size(), start, end});
    start = end + 1;
  }
  return lines;
}

// The hit lines of a literal needle found by one scan of the whole content rather than line by
// line; only for a needle without a line feed, so no occurrence straddles two lines.
std::vector<GrepSpan> grep_fixed_hits(std::string_view content, const GrepMatcher& matcher,
                                      bool first_only) {
  std::vector<GrepSpan> hits;
  const std::string_view needle = matcher.needle;
  std::uint64_t index = 0;
  std::size_t counted_to = 0;  // line feeds before here are in `index`
  std::size_t from = 0;
  while (true) {
    const std::size_t at = grep_find(content, needle, from, matcher.ignore_case);
    if (at == std::string_view::npos) break;
    // The search backwards stops at counted_to, which is always the start of a line. Finding no
    // line feed therefore means the occurrence is on the line that begins there.
    const void* before = memrchr(content.data() + counted_to, '\n', at - counted_to);
    const std::size_t start =
        before == nullptr
            ? counted_to
            : static_cast<std::size_t>(static_cast<const char*>(before) - content.data()) + 1;
    // Only the stretch since the last counted line is counted, so each line feed is counted once.
    // For "ab" in "ab\ncd\nxab", the second hit is at 7, its line starts at 6, and the two line
    // feeds before it give index 2.
    index += static_cast<std::uint64_t>(
        std::count(content.data() + counted_to, content.data() + start, '\n'));
    counted_to = start;
    const void* nl = std::memchr(content.data() + at, '\n', content.size() - at);
    const std::size_t end =
        nl == nullptr ? content.size()
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - content.data());
    const std::string_view line = content.substr(start, end - start);
    // Under -w an occurrence inside a word does not end the line's chances: a later one may
    // stand alone.
    if (!matcher.whole_word || grep_fixed_matches(matcher, line)) {
      hits.push_back({index, start, end});
      if (first_only) break;
    }
    // Resuming after the line yields one hit per line, however often the needle occurs in it.
    // Without a final line feed this goes one past the content's size, hence the check below.
    from = end + 1;
    if (from >= content.size()) break;
  }
  return hits;
}

}  // namespace

// Accepts decimal digits with one optional leading plus: "+5" gives 5, while an empty value, "+"
// alone, "-1" and numbers beyond 64 bits are refused.
std::expected<std::uint64_t, CliError> grep_count(std::string_view flag, std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  std::uint64_t count = 0;
  bool fits = all_digits;
  for (const char c : all_digits ? digits : std::string_view()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so count never wraps. At 1844674407370955161 a further digit 5
    // still fits and gives the largest 64-bit value; a digit 6 is refused.
    if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      fits = false;
      break;
    }
    count = count * 10 + digit;
  }
  if (!fits) return std::unexpected(cli_error(grep_count_refusal(flag, value)));
  return count;
}

// The clash of -E and -F is checked before the counts, which are then read in the order -C, -B,
// -A. With several bad counts the first in that order is the one reported.
std::expected<GrepOptions, CliError> grep_options(const VerbArgs& args) {
  if (args.has_flag("-E") && args.has_flag("-F")) {
    return std::unexpected(
        cli_error("-F and -E ask for different matchers; give one or neither (fixed-string is the "
                  "default)"));
  }
  GrepOptions options;
  auto context = grep_count_flag(args, "-C");
  if (!context) return std::unexpected(std::move(context.error()));
  options.ignore_case = args.has_flag("-i");
  options.invert = args.has_flag("-v");
  options.whole_word = args.has_flag("-w");
  options.names_only = args.has_flag("-l");
  options.extended = args.has_flag("-E");
  auto before = grep_count_flag(args, "-B");
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = grep_count_flag(args, "-A");
  if (!after) return std::unexpected(std::move(after.error()));
  // A count given for one side overrides -C, even when it is 0: with -C 3 -B 0 there are no lines
  // before a hit and three after.
  options.before = before->value_or(context->value_or(0));
  options.after = after->value_or(context->value_or(0));
  return options;
}

std::expected<GrepMatcher, CliError> compile_matcher(std::string_view pattern,
                                                     const GrepOptions& options) {
  GrepMatcher matcher;
  matcher.ignore_case = options.ignore_case;
  matcher.whole_word = options.whole_word;
  // An empty pattern is not an error: the matcher keeps its default kind, with neither needle nor
  // program, even under -E.
  if (pattern.empty()) return matcher;
  if (options.extended) {
    auto program = grep_regex_compile(pattern);
    if (!program) {
      return std::unexpected(cli_error(fmt::format(
          "bad pattern '{}': {}\n  -E takes a POSIX extended regular expression; drop -E for a "
          "literal search",
          cage_echo(pattern), program.error())));
    }
    matcher.kind = GrepMatcher::Kind::kRegex;
    matcher.regex = std::move(*program);
    // The pattern's text is kept beside the compiled program because the message about an exceeded
    // budget quotes it.
    matcher.needle = std::string(pattern);
    return matcher;
  }
  matcher.kind = GrepMatcher::Kind::kFixed;
  matcher.needle = std::string(pattern);
  return matcher;
}

// The matchers come back in the order of the patterns. The first pattern that does not compile
// fails the whole call.
std::expected<std::vector<GrepMatcher>, CliError> compile_matchers(
    std::span<const std::string> patterns, const GrepOptions& options) {
  std::vector<GrepMatcher> out;
  out.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    auto matcher = compile_matcher(pattern, options);
    if (!matcher) return std::unexpected(std::move(matcher.error()));
    out.push_back(std::move(*matcher));
  }
  return out;
}

// Only the regex branch uses the budget, so it is the only source of kOverBudget. The line is
// expected without its line feed.
EreAnswer line_matches(const GrepMatcher& matcher, std::string_view line, EreBudget& budget) {
  switch (matcher.kind) {
    case GrepMatcher::Kind::kEmpty:
      // Under -v search_content turns this around, so every line of the content becomes a hit.
      return EreAnswer::kNoMatch;
    case GrepMatcher::Kind::kFixed:
      return grep_fixed_matches(matcher, line) ? EreAnswer::kMatch : EreAnswer::kNoMatch;
    case GrepMatcher::Kind::kRegex:
      return grep_regex_matches(*matcher.regex, line, matcher.ignore_case, matcher.whole_word,
                                budget);
  }
  return EreAnswer::kNoMatch;
}

// Gathers hit spans first and turns them into shown lines only afterwards, so text is copied just
// for lines that are reported. The spans refer to bytes, which must stay valid during the call;
// the result holds its own strings.
std::expected<ContentSearch, CliError> search_content(codec::ByteView bytes,
                                                      const GrepMatcher& matcher,
                                                      const GrepOptions& options,
                                                      EreBudget& budget) {
  ContentSearch out;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // An empty content has no lines (and its view may hold no buffer at all).
  if (content.empty()) return out;
  // Content with a NUL byte anywhere counts as having no hit, also under -v, where every line
  // would otherwise qualify.
  if (std::memchr(content.data(), '\0', content.size()) != nullptr) return out;

  std::vector<GrepSpan> hits;
  std::vector<GrepSpan> lines;
  // An inverted search needs the lines where the needle is absent, which the scan does not visit.
  // A needle with a line feed goes to the line walk, where it finds nothing because no line
  // contains one.
  const bool scan_whole = matcher.kind == GrepMatcher::Kind::kFixed && !options.invert &&
                          matcher.needle.find('\n') == std::string::npos;
  // Names only: the first hit answers, so nothing past it is scanned or held.
  if (scan_whole) {
    hits = grep_fixed_hits(content, matcher, options.names_only);
  } else {
    // Lines are walked, not listed: only the hits are held.
    std::uint64_t index = 0;
    for (std::size_t start = 0; start < content.size(); ++index) {
      const void* nl = std::memchr(content.data() + start, '\n', content.size() - start);
      const std::size_t end =
          nl == nullptr ? content.size()
                        : static_cast<std::size_t>(static_cast<const char*>(nl) - content.data());
      const EreAnswer answer = line_matches(matcher, content.substr(start, end - start), budget);
      if (answer == EreAnswer::kOverBudget) {
        return std::unexpected(cli_error(fmt::format(
            "search stopped: the -E pattern '{}' needs more than {} matcher steps here (its "
            "program's size times the bytes searched) — lower its repetition counts, or search "
            "fewer paths or changes",
            cage_echo(matcher.needle), budget.cap)));
      }
      // A hit is a match without -v, or the lack of one with it. The budget case has to be handled
      // before this, or -v would take it for a hit.
      if ((answer == EreAnswer::kMatch) != options.invert) {
        hits.push_back({index, start, end});
        if (options.names_only) break;
      }
      start = end + 1;
    }
  }
  out.any_hit = !hits.empty();
  if (hits.empty() || options.names_only) return out;

  const auto report = [&](const GrepSpan& line, bool is_hit) {
    out.lines.push_back({grep_line_text(content.substr(line.start, line.end - line.start)),
                         line.index + 1, is_hit});
  };
  if (options.before == 0 && options.after == 0) {
    for (const GrepSpan& hit : hits) report(hit, true);
    return out;
  }
  // The full list of lines is needed only for context, so searches without it never build one.
  if (lines.empty()) lines = grep_all_lines(content);
  // Windows are clamped to the content without ever computing h - before or h + after past the
  // ends of 64 bits; each line is visited once however wide the windows are.
  const std::uint64_t last = lines.size() - 1;
  std::uint64_t next = 0;  // the first line not yet reported
  for (std::size_t k = 0; k < hits.size(); ++k) {
    const std::uint64_t h = hits[k].index;
    const std::uint64_t low = h >= options.before ? h - options.before : 0;
    const std::uint64_t high = last - h <= options.after ? last : h + options.after;
    for (std::uint64_t i = std::max(low, next); i <= high; ++i) {
      // A line in one hit's window may itself be a hit, so each is looked up instead of being
      // marked as context. The binary search relies on hits being sorted by index.
      const bool is_hit =
          std::ranges::binary_search(hits, i, {}, [](const GrepSpan& s) { return s.index; });
      report(lines[i], is_hit);
    }
    next = std::max(next, high + 1);
  }
  return out;
}

}  // namespace varn::cli
