/*
 * Carries out `seek --gc`: checks the words, lists the cached positions, plans which to remove by
 * age and by size cap, removes them unless it is a dry run, and prints the result in one of three
 * formats. seek_gc produces a SeekGcReport, and everything after that is worked out from the
 * report alone: the row texts, the totals, the failure note and the exit status. The sweep
 * therefore has to be finished before the report is wrapped by seek_gc_outcome or rendered.
 */
#include "varn-cli/verbs/seek/seek_gc.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <utility>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/commands.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-core/clock.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Applies when --older-than is absent; an explicit 0 is a different request and removes every
// position.
constexpr std::uint64_t kSeekGcDefaultDays = 30;
constexpr std::uint64_t kSeekSecondsPerDay = 86'400;

// Passed as a function pointer to seek_flags_beside; a flag missing from this list is refused next
// to --gc.
bool seek_gc_own_flag(std::string_view flag) {
  return flag == "--gc" || flag == "--older-than" || flag == "--cap" || flag == "--dry-run" ||
         flag == "--json" || flag == "--porcelain";
}

// Collects all strays into one refusal, path words included: `--gc --in x --text y` is told to
// drop --in, --text.
std::expected<void, CliError> seek_gc_stray_flags(const VerbArgs& args) {
  const std::vector<std::string> items = seek_flags_beside(args, seek_gc_own_flag);
  if (items.empty()) return {};
  return std::unexpected(
      cli_error(fmt::format("--gc tends the cache home and takes no question; drop {}",
                            fmt::join(items, ", ")),
                "conflicting_flags"));
}

std::string_view seek_gc_kind_text(CachePositionKind kind) {
  return kind == CachePositionKind::kGit ? "git" : "varn";
}

// The order of the tests matters. Busy is reported only for an entry the plan leaves in place, and
// a failed removal is named before the dry-run wording is considered.
std::string_view seek_gc_action_word(const SweepEntry& planned, bool dry_run) {
  if (!planned.removes()) return planned.entry.busy ? "busy" : "kept";
  if (planned.failure) return "failed";
  return dry_run ? "would-remove" : "removed";
}

// Names the rule that chose the entry, whatever came of it, so a removal that failed still shows
// "age" or "cap".
std::optional<std::string_view> seek_gc_reason(const SweepEntry& planned) {
  switch (planned.action) {
    case SweepEntry::Action::kKeep:
      return std::nullopt;
    case SweepEntry::Action::kRemoveByAge:
      return "age";
    case SweepEntry::Action::kRemoveByCap:
      return "cap";
  }
  return std::nullopt;
}

std::string seek_gc_refreshed_text(const CachePositionEntry& entry) {
  return entry.refreshed ? fmt::format("{}", *entry.refreshed) : std::string("-");
}

// The appends fix the order of the keys. json_document_start leaves its object open, hence the
// leading comma here and the closing "]}}", which ends the positions, the gc object and the
// document.
void seek_gc_json(const SeekGcReport& report, const SweepTotals& totals, std::string& out) {
  out += json_document_start();
  out += ",\"verb\":\"seek\",\"gc\":{\"home\":";
  write_json_string(display_path(report.home), out);
  out += ",\"older_than_days\":";
  write_json_u64(report.older_than_days, out);
  out += ",\"cap\":";
  write_json_u64(report.cap, out);
  out += ",\"dry_run\":";
  write_json_bool(report.dry_run, out);
  out += ",\"before\":";
  write_json_u64(totals.before, out);
  out += ",\"after\":";
  write_json_u64(totals.after, out);
  out += ",\"positions\":[";
  bool first = true;
  for (const SweepEntry& planned : report.entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"kind\":";
    write_json_string(seek_gc_kind_text(planned.entry.kind), out);
    out += ",\"target\":";
    write_json_string(planned.entry.target, out);
    out += ",\"bytes\":";
    write_json_u64(planned.entry.size, out);
    out += ",\"refreshed\":";
    write_json_opt_u64(planned.entry.refreshed, out);
    out += ",\"action\":";
    write_json_string(seek_gc_action_word(planned, report.dry_run), out);
    out += ",\"reason\":";
    if (const auto reason = seek_gc_reason(planned)) {
      write_json_string(*reason, out);
    } else {
      // Written as null and not left out, so every position has the same keys.
      out += "null";
    }
    out += '}';
  }
  out += "]}}\n";
}

void seek_gc_porcelain(const SeekGcReport& report, const SweepTotals& totals, std::string& out) {
  auto sink = std::back_inserter(out);
  for (const SweepEntry& planned : report.entries) {
    // The target is the one free text in the row, so it goes last and through porcelain_field; the
    // other columns are numbers or fixed words. A missing refresh time or reason is printed as
    // "-".
    fmt::format_to(sink, "G\t{}\t{}\t{}\t{}\t{}\t{}\n", seek_gc_kind_text(planned.entry.kind),
                   planned.entry.size, seek_gc_refreshed_text(planned.entry),
                   seek_gc_action_word(planned, report.dry_run),
                   seek_gc_reason(planned).value_or("-"), porcelain_field(planned.entry.target));
  }
  fmt::format_to(sink, "H\t{}\t{}\t{}\n", totals.before, totals.after, totals.removed);
}

void seek_gc_human(const SeekGcReport& report, const SweepTotals& totals, std::string& out) {
  auto sink = std::back_inserter(out);
  const std::size_t count = report.entries.size();
  // Zero gets its own wording because it means that every position goes, not that the age rule is
  // off. A cap of zero means the opposite: no cap.
  const std::string age_rule = report.older_than_days == 0
                                   ? std::string("every position goes (--older-than 0)")
                                   : fmt::format("older than {} day{} goes", report.older_than_days,
                                                 report.older_than_days == 1 ? "" : "s");
  const std::string cap_rule =
      report.cap == 0 ? std::string("no cap") : fmt::format("cap {} bytes", report.cap);
  fmt::format_to(sink, "seek cache home {} — {} position{}, {} bytes; {}, {}{}\n",
                 cage_control_chars(display_path(report.home)), count, count == 1 ? "" : "s",
                 totals.before, age_rule, cap_rule,
                 report.dry_run ? "; dry run, nothing removed" : "");
  for (const SweepEntry& planned : report.entries) {
    const auto reason = seek_gc_reason(planned);
    // The first column is 12 wide, which is exactly the length of "would-remove", the longest
    // action word.
    fmt::format_to(sink, "  {:<12} {:<4} {:>12}  {:>10}  {}{}\n",
                   seek_gc_action_word(planned, report.dry_run),
                   seek_gc_kind_text(planned.entry.kind), planned.entry.size,
                   seek_gc_refreshed_text(planned.entry), cage_control_chars(planned.entry.target),
                   reason ? fmt::format("  ({})", *reason) : std::string());
  }
  // A cap of 0 means no cap; without the first test, any bytes left over would count as being over
  // it.
  const bool still_over = report.cap != 0 && totals.after > report.cap;
  fmt::format_to(sink, "{} {} position{}: {} bytes before, {} after{}\n",
                 report.dry_run ? "would remove" : "removed", totals.removed,
                 totals.removed == 1 ? "" : "s", totals.before, totals.after,
                 still_over ? " — still over the cap: what stands is busy or has no record, and "
                              "the cap removes neither"
                            : "");
}

// Owns the report and derives the output, the note and the status from the same entries. A failed
// removal does not replace the normal output: it adds a line to the note and turns the exit status
// to 1.
class SeekGcOutcome : public Outcome {
 public:
  explicit SeekGcOutcome(SeekGcReport report) : report_(std::move(report)) {}
  std::string render(OutputMode mode) const override { return render_seek_gc(report_, mode); }
  std::optional<std::string> note() const override {
    std::vector<std::string> lines;
    for (const SweepEntry& planned : report_.entries) {
      if (planned.failure) {
        lines.push_back(fmt::format("could not remove {}: {}",
                                    cage_control_chars(display_path(planned.entry.path)),
                                    *planned.failure));
      }
    }
    if (lines.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  std::uint8_t exit_status() const override {
    for (const SweepEntry& planned : report_.entries) {
      if (planned.failure) return 1;
    }
    return 0;
  }

 private:
  SeekGcReport report_;
};

}  // namespace

// All words are checked before the cache home is looked up, so a malformed flag refuses the
// command with nothing removed.
std::expected<SeekGcReport, CliError> seek_gc(const VerbArgs& args) {
  if (auto stray = seek_gc_stray_flags(args); !stray) return std::unexpected(stray.error());
  SeekGcReport report;
  if (spec_has_flag(args.spec(), args.words(), "--older-than")) {
    // A flag typed last without a value becomes empty text, which fails to parse and is refused
    // instead of falling back to 30 days.
    const std::string value = args.flag_value("--older-than").get().value_or(std::string());
    const auto days = parse_seek_number(value);
    if (!days) {
      return std::unexpected(cli_error(
          fmt::format("--older-than wants a number of days (0 removes every position), not '{}'",
                      cage_echo(value)),
          "bad_flag_value"));
    }
    report.older_than_days = *days;
  } else {
    report.older_than_days = kSeekGcDefaultDays;
  }
  if (spec_has_flag(args.spec(), args.words(), "--cap")) {
    const std::string value = args.flag_value("--cap").get().value_or(std::string());
    const auto cap = parse_seek_number(value);
    if (!cap) {
      return std::unexpected(cli_error(
          fmt::format("--cap wants a number of bytes (0 for no cap), not '{}'", cage_echo(value)),
          "bad_flag_value"));
    }
    report.cap = *cap;
  } else {
    // The environment is consulted only without --cap, so an explicit --cap works even when
    // VARN_SEEK_CACHE_CAP is malformed.
    auto cap = seek_cache_cap();
    if (!cap) return std::unexpected(std::move(cap.error()));
    report.cap = *cap;
  }
  report.dry_run = spec_has_flag(args.spec(), args.words(), "--dry-run");
  auto home = seek_cache_home();
  if (!home) return std::unexpected(std::move(home.error()));
  report.home = *home;
  // Read once and handed to both the listing and the plan, so they measure against the same
  // moment.
  const std::uint64_t now = core::now_secs();
  const std::vector<CachePositionEntry> entries = list_cache_positions(*home, now, true);
  // Converts days to seconds and clamps instead of wrapping: 30 days give 2592000, while anything
  // above 213503982334601 days would overflow 64 bits and becomes the maximum. A wrapped product
  // could be small and would remove recent positions.
  const std::uint64_t age_limit =
      report.older_than_days > std::numeric_limits<std::uint64_t>::max() / kSeekSecondsPerDay
          ? std::numeric_limits<std::uint64_t>::max()
          : report.older_than_days * kSeekSecondsPerDay;
  report.entries = plan_cache_sweep(entries, now, age_limit, report.cap, std::nullopt);
  // A dry run differs only in skipping this call, so its report shows the plan as made.
  if (!report.dry_run) carry_out_sweep(report.entries);
  return report;
}

std::string render_seek_gc(const SeekGcReport& report, OutputMode mode) {
  // Computed from the entries at this point, so the totals and the rows below them describe the
  // same state.
  const SweepTotals totals = sweep_totals(report.entries);
  std::string out;
  switch (mode) {
    case OutputMode::kJson:
      seek_gc_json(report, totals, out);
      break;
    case OutputMode::kPorcelain:
      seek_gc_porcelain(report, totals, out);
      break;
    case OutputMode::kHuman:
      seek_gc_human(report, totals, out);
      break;
  }
  return out;
}

OutcomePtr seek_gc_outcome(SeekGcReport report) {
  return std::make_unique<SeekGcOutcome>(std::move(report));
}

}  // namespace varn::cli
