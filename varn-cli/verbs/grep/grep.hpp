#pragma once
// One search of recorded content for a pattern: the options that shape it, the compiled pattern,
// whether one line matches, and the reported lines of one content. `grep` walks changes with
// these; `seek --text` compiles its own patterns and searches its own bodies with the same ones.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/ere/ere.hpp"

namespace varn::core {
struct ReadView;
}

namespace varn::work {}  // namespace varn::work

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct GrepRegex;
}  // namespace varn::work

namespace varn::cli {

class VerbArgs;

// The compiled form of an -E pattern.

struct GrepOptions {
  std::uint64_t before = 0;  // context lines before a hit
  std::uint64_t after = 0;   // context lines after a hit
  bool ignore_case = false;  // -i
  bool invert = false;       // -v
  bool whole_word = false;   // -w
  bool names_only = false;   // -l
  bool extended = false;     // -E
};

struct GrepMatcher {
  enum class Kind { kEmpty, kFixed, kRegex };
  Kind kind = Kind::kEmpty;
  std::string needle;                      // the pattern's bytes (kRegex: as given, for messages)
  std::shared_ptr<const GrepRegex> regex;  // kRegex: the compiled pattern
  bool ignore_case = false;
  bool whole_word = false;
};

struct GrepLine {
  std::string text;        // the line as UTF-8, ill-formed bytes replaced, trailing CRs dropped
  std::uint64_t line = 0;  // 1-based
  bool is_hit = false;     // false for a context line
};

// Lines ascending, each at most once; empty with names_only or when nothing hit.
struct ContentSearch {
  std::vector<GrepLine> lines;
  bool any_hit = false;
};

// The flags of the verb's words, checked in the order the verb promises: the -E/-F conflict,
// -C, the switches, -B, then -A.
std::expected<GrepOptions, CliError> grep_options(const VerbArgs& args);

// A count word of -C, -B or -A: decimal digits with an optional leading "+", within 64 bits.
std::expected<std::uint64_t, CliError> grep_count(std::string_view flag, std::string_view value);

// The empty pattern matches nothing; -E parses the pattern, else it is matched as its bytes.
std::expected<GrepMatcher, CliError> compile_matcher(std::string_view pattern,
                                                     const GrepOptions& options);
// Each pattern with the same options; the first failure is the answer.
std::expected<std::vector<GrepMatcher>, CliError> compile_matchers(
    std::span<const std::string> patterns, const GrepOptions& options);

// Whether the line (no line feed in it) matches; inversion is the caller's. An -E pattern spends
// the search's budget, and answers kOverBudget once the line would take the search past it.
EreAnswer line_matches(const GrepMatcher& matcher, std::string_view line, EreBudget& budget);

// The reported lines of one content, with context; content holding a 0x00 byte reports nothing.
// Every content one search reads shares one budget: a search that would pass it is refused,
// naming the pattern, instead of running on for as long as the pattern's size times the content.
std::expected<ContentSearch, CliError> search_content(codec::ByteView content,
                                                      const GrepMatcher& matcher,
                                                      const GrepOptions& options,
                                                      EreBudget& budget);

}  // namespace varn::cli
