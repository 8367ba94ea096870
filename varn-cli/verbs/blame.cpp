// `varn blame <path> [<selector>]`: each line of one file, as of one change, with the change and
// author that last modified it along the path's first-parent lineage. Flags and the ignore file
// are judged before the repository is opened, so a bad flag costs no repository access. Nothing
// is captured, persisted or logged.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/blame.hpp"
#include "varn-cli/verbs/blame/blame_rows.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/blame/blame_engine.hpp"
#include "varn-work/blame/change_points.hpp"
#include "varn-work/blame/line_range.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Works out who last changed each line of one file and hands the rows on as a BlameOutcome.
// blame_request first turns the words into a BlameRequest without opening the repository;
// run_blame then settles the version, walks the path's lineage, reduces it to change points and
// reads their contents as items. The ignore set and the `--since` bound must be applied before
// blame_attribute runs, because it works from the items alone. The line range only selects which
// attributed lines are shown.
constexpr std::string_view kBlameWhy = "`varn blame` annotates ONE file as of ONE change";
constexpr std::string_view kBlameIgnoreEffect =
    "leave the annotation with nothing ignored while reading as though a revision had been";

// Catches a flag standing where a value belongs. For `-L -w` it says that `-w` is a flag and
// suggests `varn blame -w -L <value>`.
CliError blame_flag_value_error(std::string_view flag, std::string_view value) {
  return cli_error(fmt::format(
      "`{0}` takes a value, and `{1}` is a flag — write `{0} <value>`, with any other flag ahead "
      "of it (`varn blame {1} {0} <value>`)",
      flag, value));
}

// The selectors of an ignore file, one per line; `#` starts a comment line.
std::expected<std::vector<std::string>, CliError> blame_ignore_file(std::string_view typed) {
  // There are two ways to fail: an error from the read, and a successful answer that holds no
  // text. Both are turned into a reason, so that a missing file is refused like an unreadable one.
  auto text = read_text_file(std::filesystem::path(typed));
  std::string why;
  if (!text) {
    why = std::move(text.error());
  } else if (!*text) {
    why = std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  if (!why.empty()) {
    return std::unexpected(cli_error(fmt::format(
        "`--ignore-revs-file {}` could not be read ({}) — refusing rather than annotating as if "
        "nothing were to be ignored",
        typed, why)));
  }
  std::vector<std::string> selectors;
  const std::vector<std::string> lines = split_blame_lines(codec::as_bytes(**text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The carriage return is included, so a file with CRLF line ends yields the same selectors as
    // one without.
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    // Tested after trimming, so an indented `#` still starts a comment and a line of blanks counts
    // as empty.
    if (line.empty() || line.front() == '#') continue;
    // Any blank left after trimming is inside the text. That refuses `abc def`, and also `abc #
    // why`, because `#` only counts at the start of a line. The number in the message counts from
    // one and includes skipped lines.
    if (std::ranges::any_of(line, space)) {
      return std::unexpected(cli_error(
          fmt::format("{}:{}: `{}` is not a change selector — one selector per line, `#` for a "
                      "comment",
                      typed, i + 1, cage_control_chars(line))));
    }
    selectors.emplace_back(line);
  }
  return selectors;
}

// What the verb reads from its words before it touches the repository.
struct BlameRequest {
  std::string path;
  // Empty when no selector was typed; blamed_version then picks the default.
  std::optional<std::string> selector;
  std::optional<LineRangeSpec> range;
  std::optional<std::int64_t> since;
  bool ignore_whitespace = false;
  // Still unresolved text, from `--ignore-rev` first and then from the ignore file;
  // blame_ignore_set resolves it once the lineage is known.
  std::vector<std::string> ignore;
};

// Stops at the first word or flag it cannot accept. A flag that was not given leaves its field
// empty, which later steps read as no limit.
std::expected<BlameRequest, CliError> blame_request(const VerbArgs& args) {
  const std::vector<std::string> positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(cli_error("usage: varn blame <path> [<selector>]"));
  }
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  BlameRequest request;
  request.path = positionals[0];
  if (positionals.size() > 1) request.selector = positionals[1];

  if (const auto value = args.flag_value("-L").get()) {
    // Tested before the parse, so a swallowed flag is reported as such and not as a malformed
    // range.
    if (looks_like_flag(*value)) return std::unexpected(blame_flag_value_error("-L", *value));
    auto range = parse_line_range(*value);
    if (!range) return std::unexpected(cli_error(std::move(range.error())));
    request.range = std::move(*range);
  }
  if (const auto value = args.flag_value("--since").get()) {
    if (looks_like_flag(*value)) return std::unexpected(blame_flag_value_error("--since", *value));
    const std::optional<std::uint64_t> day = parse_utc_day(*value);
    if (!day) {
      return std::unexpected(cli_error(fmt::format(
          "`--since` takes a UTC calendar day spelled `YYYY-MM-DD`, and `{}` is not one", *value)));
    }
    request.since = static_cast<std::int64_t>(*day);
  }
  request.ignore_whitespace = args.has_flag("-w");
  // The flag may be repeated, and each value is checked for being a flag itself.
  for (std::string& value : args.flag_values("--ignore-rev").values) {
    if (looks_like_flag(value)) {
      return std::unexpected(cli_error(fmt::format(
          "`--ignore-rev` takes a change selector, and `{}` is a flag — write `--ignore-rev "
          "<selector>`",
          value)));
    }
    request.ignore.push_back(std::move(value));
  }
  if (const auto value = args.flag_value("--ignore-revs-file").get()) {
    if (looks_like_flag(*value)) {
      return std::unexpected(blame_flag_value_error("--ignore-revs-file", *value));
    }
    auto selectors = blame_ignore_file(*value);
    if (!selectors) return std::unexpected(std::move(selectors.error()));
    // The file adds to the selectors from the command line; naming a change in both does no harm,
    // as blame_ignore_set gathers versions in a set.
    for (std::string& selector : *selectors) request.ignore.push_back(std::move(selector));
  }
  return request;
}

std::expected<codec::Oid, CliError> blamed_version(Workspace& workspace,
                                                   const std::optional<std::string>& selector) {
  // A typed selector that fails is an error and never falls back to a default.
  if (selector) return require_one_change(workspace, *selector, kBlameWhy);
  // Without a selector `@` is tried first. If it does not resolve, its error is dropped and
  // resolve_blame_default decides.
  if (auto current = resolve_selector(workspace, "@")) return *current;
  return resolve_blame_default(workspace);
}

// A run of change-id letters first names every lineage version of a change it begins; anything
// else, and letters that begin none, is a revset.
std::expected<std::set<codec::Oid>, CliError> blame_ignore_set(
    Workspace& workspace, const std::vector<std::string>& selectors,
    const std::vector<codec::Oid>& lineage) {
  std::set<codec::Oid> ignored;
  for (const std::string& selector : selectors) {
    bool matched = false;
    if (is_change_letters(selector)) {
      // The scan does not stop at the first match: if two versions in the lineage carry a change
      // id beginning with the selector, both are ignored. A version without a change id cannot
      // match.
      for (const codec::Oid& version : lineage) {
        const auto change = workspace.engine.graph_change_id(version);
        if (change && codec::letters_encode(change->span()).starts_with(selector)) {
          ignored.insert(version);
          matched = true;
        }
      }
    }
    // A match by letters wins, so the selector is not also tried as a revset.
    if (matched) continue;
    auto named = resolve_nonempty_revset(workspace, selector, kBlameIgnoreEffect);
    if (!named) return std::unexpected(std::move(named.error()));
    ignored.insert(named->begin(), named->end());
  }
  return ignored;
}

// The boundary named at the end is the newer version of the pair, since the lines that could not
// be followed further back stay with it.
std::string blame_over_bound_note(std::string_view path, const OverBoundPair& pair) {
  return fmt::format(
      "varn: {}: versions {} ({} lines) and {} ({} lines) differ too widely to match line by line "
      "— "
      "the lines still unattributed there are marked boundary at {}",
      path, short_version(pair.newer), pair.newer_lines, short_version(pair.older),
      pair.older_lines, short_version(pair.newer));
}

}  // namespace

// Defined outside the unnamed namespace, so other files can use the same default.
std::expected<codec::Oid, CliError> resolve_blame_default(const Workspace& workspace) {
  return resolve_selector(workspace, "HEAD");
}

namespace verbs {

VerbResult run_blame(const VerbArgs& args) {
  auto request = blame_request(args);
  if (!request) return std::unexpected(std::move(request.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const core::Engine& engine = workspace->engine;

  auto version = blamed_version(*workspace, request->selector);
  if (!version) return std::unexpected(std::move(version.error()));
  // Stops here for an absent path, so the lineage below starts from a version that has the file.
  if (!engine.graph_path_entry(*version, request->path)) {
    return std::unexpected(cli_error(fmt::format(
        "{} is not present at the blamed change — nothing to annotate", request->path)));
  }

  const std::vector<LineageEntry> lineage = blame_lineage(engine, *version, request->path);
  std::vector<codec::Oid> versions;
  // Each version keeps its own path, because the file may have had another name earlier in the
  // lineage.
  std::map<codec::Oid, std::string> path_of;
  for (const LineageEntry& entry : lineage) {
    versions.push_back(entry.version);
    path_of.emplace(entry.version, entry.path);
  }
  // Gets every version in the lineage, not just the change points, so letters can also match a
  // version that left the file as it was.
  auto ignored = blame_ignore_set(*workspace, request->ignore, versions);
  if (!ignored) return std::unexpected(std::move(ignored.error()));

  const std::vector<ChangePoint> points = blame_change_points(versions, path_of, engine);
  std::vector<BlameItem> items = read_blame_items(points, *ignored, *workspace);
  if (request->since) {
    std::map<codec::Oid, std::int64_t> authored;
    for (const BlameItem& item : items) {
      // A version without an authored time is left out of the map, not entered as zero.
      if (const auto at = engine.graph_authored_at(item.version)) {
        authored.emplace(item.version, static_cast<std::int64_t>(*at));
      }
    }
    apply_since_bound(items, authored, *request->since);
  }

  BlameOutcome outcome;
  outcome.path = to_slash_path(std::filesystem::path(request->path));
  // The first item stands for the blamed change: it supplies the reported version here and the
  // lines to annotate below.
  outcome.version = items.front().version;
  outcome.change = engine.graph_change_id(outcome.version);
  // No content means this identity cannot read the file. That is a normal outcome with a flag, not
  // an error, and it must be settled before the content is dereferenced.
  if (!items.front().content) {
    outcome.flags = {"sealed"};
    outcome.human_text =
        fmt::format("{} is sealed to {} at the blamed change — no readable lines to annotate\n",
                    request->path, workspace->identity_name);
    return blame_outcome(std::move(outcome));
  }
  const std::vector<std::string> lines = split_blame_lines(*items.front().content);
  // Returns before the range is resolved, so `-L` on an empty file gives this answer and no range
  // error.
  if (lines.empty()) {
    outcome.flags = {"empty"};
    outcome.human_text = fmt::format("{} is empty at the blamed change\n", request->path);
    return blame_outcome(std::move(outcome));
  }

  const BlameAttribution attribution = blame_attribute(items, request->ignore_whitespace);
  std::size_t first = 0;
  // The range is half open and counts from zero: a file of ten lines starts as 0 to 10, with
  // `past` one beyond the last line shown.
  std::size_t past = lines.size();
  if (request->range) {
    auto range = resolve_line_range(*request->range, lines);
    if (!range) return std::unexpected(cli_error(std::move(range.error())));
    std::tie(first, past) = *range;
  }
  // Keeps the range within the attributed lines. The order matters: with five of them, a range of
  // 7 to 9 becomes `past` 5 and then `first` 5, which is empty. Limiting `first` before `past`
  // would leave 7 to 5.
  past = std::min(past, attribution.lines.size());
  first = std::min(first, past);

  const AuthorNames names = load_mailmap(*workspace);
  outcome.rows =
      build_blame_rows(number_blame_lines(attribution.lines, first, past), lines, engine, names);
  // The rows are still returned in this case; the note tells the reader which pair of versions
  // stopped the matching.
  if (attribution.over_bound) {
    outcome.note = blame_over_bound_note(outcome.path, *attribution.over_bound);
  }
  return blame_outcome(std::move(outcome));
}

}  // namespace verbs

}  // namespace varn::cli
