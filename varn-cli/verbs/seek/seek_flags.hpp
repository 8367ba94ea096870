#pragma once
// Reading `seek`'s words into the records the verb works with, refusing every contradictory or
// malformed combination in one fixed order, so that when several things are wrong the same one
// is always reported first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/grep/grep.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::cli {

class VerbArgs;

// 2 GiB: the cache cap when VARN_SEEK_CACHE_CAP says nothing.
constexpr std::uint64_t kSeekDefaultCacheCap = 2147483648ULL;

// The verb's own usage text (two lines, no trailing line feed).
extern const std::string_view kSeekUsage;

// A search: the compiled patterns in the order given, the matcher options, how hits are kept and
// the --max-line budget (above 0 when present).
struct TextSearch {
  std::vector<std::string> patterns;
  std::vector<GrepMatcher> matchers;  // one per pattern, same order
  GrepOptions options;                // no context, no inversion, never names_only
  HitShape shape = HitShape::kLines;
  std::optional<std::uint64_t> max_line;
};

struct SeekQuestion {
  enum class Kind : std::uint8_t { kList, kText, kRead };
  Kind kind = Kind::kList;
  TextSearch text;        // kText only
  std::string read_path;  // kRead only: the --read PATH, repository-relative
};

struct RowBound {
  enum class Kind : std::uint8_t { kAll, kFirst, kLast, kLimit };
  Kind kind = Kind::kAll;
  std::uint64_t limit = 0;  // kLimit only; 0 keeps no row

  friend bool operator==(const RowBound&, const RowBound&) = default;
};

// Everything a question needs from the words, once every check has passed.
struct SeekFlags {
  // --schema alone: the caller prints seek_schema() and a line feed and opens nothing; no other
  // field is read.
  bool schema = false;
  // --gc: the caller hands the words to seek_gc, which reads its own flags; no other field is
  // read.
  bool gc = false;
  SeekQuestion question;
  RowBound bound;
  std::uint64_t fresh_window = 0;  // seconds; 0 refreshes every time
  Pathspec pathspec;
  std::uint64_t cache_cap = kSeekDefaultCacheCap;  // 0: no cap
  std::optional<std::string> in;                   // the first --in value
  std::optional<std::string> identity_from;        // the first --identity-from value
  std::optional<std::string> at;                   // the first --at value
  OutputMode mode = OutputMode::kHuman;
};

// The whole check, in the verb's order: positional guard, --schema alone, the --gc seam, a
// --gc-only flag in a question, a value flag typed without its value, then question, row bound,
// fresh window, pathspec and cache cap.
std::expected<SeekFlags, CliError> read_seek_flags(const VerbArgs& args);

// The number rule of --limit, --max-line, --fresh and VARN_SEEK_CACHE_CAP: one optional leading
// "+", then at least one decimal digit and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_seek_number(std::string_view text);

// Every flag the words carry, in the sorted accepted-flag order, but those `kept` allows; then
// "the path" or "the paths" when the pathspec group has words. What a mode that takes no question
// (--schema, --gc) names when it refuses.
std::vector<std::string> seek_flags_beside(const VerbArgs& args,
                                           bool (*kept)(std::string_view flag));

// --schema with any flag but --json, or with pathspec words, is refused naming them.
std::expected<void, CliError> check_schema_alone(const VerbArgs& args);
// The first of --cap, --dry-run, --older-than (sorted order) the words carry, --gc aside.
std::optional<std::string_view> first_gc_only_flag(const VerbArgs& args);

std::expected<SeekQuestion, CliError> parse_seek_question(const VerbArgs& args);
std::expected<RowBound, CliError> parse_row_bound(const VerbArgs& args);
std::expected<std::uint64_t, CliError> parse_fresh_window(const VerbArgs& args);
std::expected<Pathspec, CliError> build_seek_pathspec(const VerbArgs& args);

// The cap from VARN_SEEK_CACHE_CAP; 0 means no cap.
std::expected<std::uint64_t, CliError> seek_cache_cap();
// The same over a value as the environment holds it (nullptr: unset).
std::expected<std::uint64_t, CliError> seek_cache_cap_from(const char* raw);

}  // namespace varn::cli
