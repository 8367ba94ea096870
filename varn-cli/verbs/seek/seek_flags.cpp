/*
 * Turns the words of a seek invocation into one SeekFlags record or a single CliError, through a
 * chain of checks that stops at the first refusal. read_seek_flags drives the chain: --schema and
 * --gc return early, and otherwise question, row bound, fresh window, pathspec and cache cap are
 * read in that order, each by a function that can also be called alone. That order of calls is
 * part of the behaviour, since it decides which error is reported when several apply. The steps
 * share no state beyond the VerbArgs they read.
 */
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-work/text/text_cage.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/commands.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::cli {

const std::string_view kSeekUsage =
    "usage: varn seek [--in <target>] [--identity-from <dir>] [--fresh <secs>] [--at "
    "<selector|revset>] [--path <p>]... [--name <glob>]... [--text <pattern>... [-E|-F] [-i] [-w] "
    "[-l | --count] [--max-line <bytes>] | --read <path>] [--first | --last | --limit <n>] "
    "[--porcelain|--json] [--schema] [-- <path>...]\nvarn seek --gc [--older-than <days>] [--cap "
    "<bytes>] [--dry-run] [--porcelain|--json]";

namespace {

// The flags that belong to cache-home maintenance, not to a question.
bool seek_flag_is_gc_only(std::string_view flag) {
  // --json and --porcelain are left out because a question accepts them too.
  return flag == "--gc" || flag == "--cap" || flag == "--dry-run" || flag == "--older-than";
}

// Flags whose own refusal already names an empty value: typed last without one, they get that
// refusal rather than the generic one.
bool seek_flag_refuses_empty(std::string_view flag) {
  // The parsers of these flags see a missing value as empty text and quote it, so `--limit` typed
  // last reports "not ''".
  return flag == "--limit" || flag == "--max-line" || flag == "--fresh" || flag == "--name";
}

bool seek_has(const VerbArgs& args, std::string_view flag) {
  return spec_has_flag(args.spec(), args.words(), flag);
}

// The first value, or the empty text when the flag was typed last with nothing after it.
std::string seek_first_value(const VerbArgs& args, std::string_view flag) {
  return args.flag_value(flag).get().value_or(std::string());
}

// Returns a view into `text`, so it must not outlive those characters. Text of nothing but spaces
// gives an empty view, which the number parser then refuses.
std::string_view seek_trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  // Both ends are inclusive positions, hence the + 1: for " 7 " first and last are both 1 and one
  // character is kept.
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::uint64_t> parse_seek_number(std::string_view text) {
  // Seek's numbers follow the one rule every count flag of the tool follows.
  return codec::parse_plus_decimal_u64(text);
}

std::vector<std::string> seek_flags_beside(const VerbArgs& args,
                                           bool (*kept)(std::string_view flag)) {
  std::vector<std::string> items;
  // Walking the accepted flags instead of the words gives a fixed order and names a flag once
  // however often it was typed.
  for (const std::string_view flag : spec_accepted_flags(args.spec())) {
    if (kept(flag)) continue;
    if (seek_has(args, flag)) items.emplace_back(flag);
  }
  // Values of --path count as path words as well, so `--path a b` adds both "--path" and "the
  // paths".
  const std::vector<std::string> paths =
      spec_group_words(args.spec(), kPathspecGroup, args.words());
  if (paths.size() == 1) items.emplace_back("the path");
  if (paths.size() > 1) items.emplace_back("the paths");
  return items;
}

std::expected<void, CliError> check_schema_alone(const VerbArgs& args) {
  // --schema has to be kept here, or it would name itself as the flag to drop. --porcelain is not
  // kept and is refused.
  const std::vector<std::string> items = seek_flags_beside(
      args, [](std::string_view flag) { return flag == "--json" || flag == "--schema"; });
  if (items.empty()) return {};
  return std::unexpected(
      cli_error(fmt::format("--schema prints the verb's contract and takes no question; drop {}",
                            fmt::join(items, ", ")),
                "conflicting_flags"));
}

// Follows the accepted-flag order, not the typed one: `--older-than 3 --dry-run` reports
// --dry-run.
std::optional<std::string_view> first_gc_only_flag(const VerbArgs& args) {
  for (const std::string_view flag : spec_accepted_flags(args.spec())) {
    if (seek_flag_is_gc_only(flag) && seek_has(args, flag)) return flag;
  }
  return std::nullopt;
}

std::expected<SeekQuestion, CliError> parse_seek_question(const VerbArgs& args) {
  const std::vector<std::string> patterns = args.flag_values("--text").values;
  const bool text = seek_has(args, "--text");
  const bool read = seek_has(args, "--read");
  const bool names = seek_has(args, "-l");
  const bool counts = seek_has(args, "--count");
  const bool max_line = seek_has(args, "--max-line");

  SeekQuestion question;
  // On this branch -E, -F, -i and -w are not looked at, so `--read f -E -F` is accepted as a plain
  // read.
  if (!text) {
    // Tested before --read's own refusal, so `--read f -l --json` is told about the missing --text
    // first.
    if (names || counts || max_line) {
      return std::unexpected(cli_error(
          "-l, --count and --max-line ride --text <pattern>, which shapes the hits of a search, "
          "and this question has none",
          "conflicting_flags"));
    }
    if (read) {
      if (seek_has(args, "--json") || seek_has(args, "--porcelain")) {
        return std::unexpected(cli_error(
            "--read writes the recorded bytes verbatim and takes no machine format: bytes are not "
            "a row, and a lossy rendering that exits 0 is the failure `varn cat` was built never "
            "to have. Drop --json or --porcelain, or list with --path instead",
            "read_is_bytes"));
      }
      question.kind = SeekQuestion::Kind::kRead;
      question.read_path = seek_first_value(args, "--read");
    }
    return question;
  }

  if (read) {
    return std::unexpected(
        cli_error("--text and --read ask different questions; give one", "conflicting_flags"));
  }
  const bool extended = seek_has(args, "-E");
  if (extended && seek_has(args, "-F")) {
    return std::unexpected(cli_error(
        "-F and -E ask for different matchers; give one or neither (fixed-string is the default)",
        "conflicting_flags"));
  }
  if (names && counts) {
    return std::unexpected(cli_error(
        "-l keeps the names of the paths that hit and --count keeps how many times each did; "
        "give one",
        "conflicting_flags"));
  }
  if (max_line && (names || counts)) {
    return std::unexpected(
        cli_error("--max-line cuts the hit lines, and -l and --count carry none; give one",
                  "conflicting_flags"));
  }
  TextSearch search;
  if (max_line) {
    const std::string value = seek_first_value(args, "--max-line");
    const std::optional<std::uint64_t> budget = parse_seek_number(value);
    // parse_seek_number accepts zero, so it is ruled out here; that is what keeps a present
    // max_line above 0.
    if (!budget || *budget == 0) {
      return std::unexpected(cli_error(
          fmt::format("--max-line wants a byte budget above zero, not '{}' — a hit line longer "
                      "than it is cut at a character boundary and emitted as a C row (clipped: "
                      "true under --json)",
                      cage_echo(value)),
          "bad_flag_value"));
    }
    search.max_line = budget;
  }
  search.options.ignore_case = seek_has(args, "-i");
  search.options.whole_word = seek_has(args, "-w");
  search.options.extended = extended;
  // The options must be complete before this call, because the matchers are built from them. One
  // bad pattern refuses the whole search: `--text ok --text a{2,1} -E` fails on its second
  // pattern.
  auto matchers = compile_matchers(patterns, search.options);
  if (!matchers) return std::unexpected(std::move(matchers.error()));
  search.patterns = patterns;
  search.matchers = std::move(*matchers);
  // names and counts cannot both be true by now, so the order of these two tests picks no winner.
  search.shape = names ? HitShape::kNames : counts ? HitShape::kCounts : HitShape::kLines;
  question.kind = SeekQuestion::Kind::kText;
  question.text = std::move(search);
  return question;
}

// The clashes come before the count is parsed, so `--last --limit x` reports the clash. With all
// three flags present, the --first and --last pair is the one named.
std::expected<RowBound, CliError> parse_row_bound(const VerbArgs& args) {
  const bool first = seek_has(args, "--first");
  const bool last = seek_has(args, "--last");
  const bool limit = seek_has(args, "--limit");
  if (first && last) {
    return std::unexpected(
        cli_error("--first and --last each keep one row; give one", "conflicting_flags"));
  }
  if ((first || last) && limit) {
    return std::unexpected(cli_error(
        "--limit bounds the rows and --first/--last keep one; give one", "conflicting_flags"));
  }
  // The limit means nothing for this kind but stays 0, because operator== compares it too.
  if (first) return RowBound{RowBound::Kind::kFirst, 0};
  if (last) return RowBound{RowBound::Kind::kLast, 0};
  if (!limit) return RowBound{};
  // The flag takes the next token whatever it looks like: in `--limit --first` the value is
  // "--first", and --first does not count as given.
  const std::string value = seek_first_value(args, "--limit");
  const std::optional<std::uint64_t> rows = parse_seek_number(value);
  // Zero passes, and differs from having no bound: `--limit 0` yields kLimit with 0, while no flag
  // yields kAll.
  if (!rows) {
    return std::unexpected(cli_error(
        fmt::format("--limit wants a number of rows, not '{}' — a valued flag consumes the token "
                    "after it, so `--limit <n>` must carry its count",
                    cage_echo(value)),
        "bad_flag_value"));
  }
  return RowBound{RowBound::Kind::kLimit, *rows};
}

std::expected<std::uint64_t, CliError> parse_fresh_window(const VerbArgs& args) {
  // Leaving the flag out gives the same window as `--fresh 0`.
  if (!seek_has(args, "--fresh")) return 0;
  const std::string value = seek_first_value(args, "--fresh");
  const std::optional<std::uint64_t> seconds = parse_seek_number(value);
  if (!seconds) {
    return std::unexpected(cli_error(
        fmt::format("--fresh wants a number of seconds, not '{}' — a cache refreshed within that "
                    "window answers as it stands, and 0 refreshes every time",
                    cage_echo(value)),
        "bad_flag_value"));
  }
  return *seconds;
}

// Path words come first and the patterns made from --name follow, whichever was typed first.
std::expected<Pathspec, CliError> build_seek_pathspec(const VerbArgs& args) {
  std::vector<std::string> words = spec_group_words(args.spec(), kPathspecGroup, args.words());
  FlagValues globs = args.flag_values("--name");
  // Typed last with nothing after it, --name gives an empty glob, which is refused below.
  if (globs.bare) globs.values.emplace_back();
  for (const std::string& glob : globs.values) {
    if (glob.empty() || glob.find_first_of("/\\") != std::string::npos) {
      return std::unexpected(cli_error(
          fmt::format("--name wants a basename glob such as '*.rs', not '{}' — a pattern with a "
                      "separator is a path, and belongs to --path",
                      cage_echo(glob)),
          "bad_flag_value"));
    }
    // Together the three admit the name at any depth and whatever lies below a directory so named:
    // '*.md' admits a.md, docs/deep/b.md and docs/x.md/y.
    words.push_back(glob);
    words.push_back("**/" + glob);
    words.push_back("**/" + glob + "/**");
  }
  return parse_pathspec(words);
}

std::expected<std::uint64_t, CliError> seek_cache_cap_from(const char* raw) {
  if (raw == nullptr) return kSeekDefaultCacheCap;
  const std::string_view value(raw);
  // Empty or non-UTF-8 content counts as no setting and gives the default, while readable text
  // that is no number is refused. The test is made before trimming, so " " goes on to be refused.
  if (value.empty() || !codec::is_valid_utf8(value)) return kSeekDefaultCacheCap;
  const std::optional<std::uint64_t> cap = parse_seek_number(seek_trim_space(value));
  if (!cap) {
    // The value is quoted untrimmed, so stray spaces show in the message.
    return std::unexpected(
        cli_error(fmt::format("{} wants a number of bytes (0 for no cap), not '{}'",
                              "VARN_SEEK_CACHE_CAP", cage_echo(value)),
                  "bad_flag_value"));
  }
  return *cap;
}

std::expected<std::uint64_t, CliError> seek_cache_cap() {
  return seek_cache_cap_from(std::getenv("VARN_SEEK_CACHE_CAP"));
}

std::expected<SeekFlags, CliError> read_seek_flags(const VerbArgs& args) {
  const ArgSpec& spec = args.spec();
  SeekFlags flags;
  flags.mode = output_mode(spec, args.words());
  // Runs ahead of --schema, so a stray positional next to it gets the usage text and not the list
  // of flags to drop.
  if (!spec_declared_positionals(spec, args.words()).empty()) {
    return std::unexpected(cli_error(std::string(kSeekUsage)));
  }
  if (seek_has(args, "--schema")) {
    if (auto alone = check_schema_alone(args); !alone) return std::unexpected(alone.error());
    flags.schema = true;
    return flags;
  }
  // The other words are not checked on this path: `--gc --text y` succeeds here, and seek_gc is
  // what refuses the --text.
  if (seek_has(args, "--gc")) {
    flags.gc = true;
    return flags;
  }
  if (const auto gc_flag = first_gc_only_flag(args)) {
    return std::unexpected(
        cli_error(fmt::format("{} is --gc's and means nothing to a question; give --gc, or drop it",
                              *gc_flag),
                  "conflicting_flags"));
  }
  // Without this test a trailing --in would arrive below with no value and look the same as no
  // --in at all.
  if (const auto bare = bare_value_flag(spec, args.words());
      bare && !seek_flag_refuses_empty(*bare)) {
    return std::unexpected(missing_value_error(*bare));
  }

  auto question = parse_seek_question(args);
  if (!question) return std::unexpected(std::move(question.error()));
  flags.question = std::move(*question);
  auto bound = parse_row_bound(args);
  if (!bound) return std::unexpected(std::move(bound.error()));
  flags.bound = *bound;
  auto fresh = parse_fresh_window(args);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  flags.fresh_window = *fresh;
  auto pathspec = build_seek_pathspec(args);
  if (!pathspec) return std::unexpected(std::move(pathspec.error()));
  flags.pathspec = std::move(*pathspec);
  // Read after every check on the words, so a malformed environment value is reported only when
  // the words themselves are fine.
  auto cap = seek_cache_cap();
  if (!cap) return std::unexpected(std::move(cap.error()));
  flags.cache_cap = *cap;

  // These three are carried as typed, with no check of their content; an empty optional means the
  // flag was not given.
  flags.in = args.flag_value("--in").get();
  flags.identity_from = args.flag_value("--identity-from").get();
  flags.at = args.flag_value("--at").get();
  return flags;
}

}  // namespace varn::cli
