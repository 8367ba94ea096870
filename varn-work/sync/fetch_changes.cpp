/*
 * Runs a fetch and words its outcome, along with the parsing of the deepen width and the sentences
 * about heads. A fetch goes through fetch_via, then the head partition is computed over what has
 * arrived, and the report is assembled from both. Text is built in two parts, the rows and the
 * lines after them, because the output mode decides whether the second part joins the first or
 * goes to standard error. A failure of the passes or of the partition returns before the operation
 * is recorded.
 */
#include "varn-work/sync/fetch_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/sync/sync_preamble.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// This text becomes an error message and so has no final newline, unlike the one below, which is
// appended to running report text.
constexpr std::string_view kNothingToDeepen =
    "nothing to deepen — this position holds its whole history already. `varn fetch` without "
    "--deepen takes whatever the remote has that is new";
constexpr std::string_view kNothingWritten =
    "nothing was written to the working tree — `varn rehome` materializes what arrived (it "
    "refuses over uncaptured edits; `varn surface --force` overwrites them)\n";

// Under porcelain and JSON standard output carries only the rows; the lines that would follow
// them in the human text are still said.
void say_on_stderr(std::string_view text) {
  // Empty text is dropped so that it does not produce a blank line. One final newline comes off
  // because the report lines already end in one; newlines between lines stay.
  if (text.empty()) return;
  if (text.ends_with('\n')) text.remove_suffix(1);
  write_stderr_line(text);
}

}  // namespace

// Accepts exactly `all`, in lower case, or a decimal from 1 up to kDeepenAll. The two refusals are
// kept apart: 0 is a whole number, so it gets its own message instead of the one about the format.
std::expected<std::uint32_t, CliError> parse_deepen_value(std::string_view text) {
  if (text == "all") return kDeepenAll;
  const auto not_whole = [&] {
    return std::unexpected(
        cli_error(fmt::format("--deepen takes a whole number of generations or `all`, not `{}`",
                              cage_control_chars(text)),
                  "error"));
  };
  const std::optional<std::uint64_t> parsed = codec::parse_plus_decimal_u64(text);
  // The range check must come before the narrowing cast at the end: 4294967296 cast to 32 bits
  // would become 0. The bound itself is accepted, so typing the largest number means the same as
  // `all`.
  if (!parsed || *parsed > kDeepenAll) return not_whole();
  const std::uint64_t value = *parsed;
  // Zero is tested on the parsed value, not on the text, so `00` and `+0` get this message as
  // well.
  if (value == 0) {
    return std::unexpected(cli_error(
        "--deepen 0 would take nothing; --deepen 1 takes the generation this position can name "
        "and cannot read",
        "error"));
  }
  return static_cast<std::uint32_t>(value);
}

// `heads` counts this line's own head too, while the partition lists the others by fate. With 5
// heads, 2 foldable, 1 superseded and 1 standing, the line promises 2 afterwards: the divergent
// one and this line.
std::string integration_line(std::size_t heads, const HeadPartition& partition) {
  const std::size_t merged = partition.foldable.size();
  const std::size_t retired = partition.superseded.size();
  const std::size_t divergent = partition.standing.size();
  const std::size_t unrelated = partition.unrelated.size();
  // A single head is not enough to call it a no-op: if the partition has something to retire, that
  // still has to be said, so the longer sentence is built.
  if (heads <= 1 && retired == 0) {
    return "integrating: nothing to fold — this line already holds every head (`varn converge` "
           "is a no-op)\n";
  }
  std::string line = fmt::format("integrating: {} head(s) stand; `varn converge` ", heads);
  // With nothing to merge, the sentence says so outright, so that the clauses about retired,
  // divergent and unrelated heads can follow with their leading commas.
  line += merged > 0 ? fmt::format("merges {} of them into this line", merged)
                     : std::string("mints no merge (fast-forward)");
  if (retired > 0) line += fmt::format(", retires {} superseded", retired);
  if (divergent > 0) line += fmt::format(", and leaves {} divergent head(s) standing", divergent);
  if (unrelated > 0) {
    line += fmt::format(
        ", and leaves {} head(s) standing that share no ancestor with this line (`varn merge "
        "<head>` folds one in by name)",
        unrelated);
  }
  // Merged and retired heads vanish from the total; divergent and unrelated ones remain, plus 1
  // for this line. With 2 unrelated and none divergent that is 0 + 2 + 1 = 3. The zero case guards
  // against counting a line that has no head.
  line += fmt::format(" — {} head(s) after\n", heads == 0 ? 0 : divergent + unrelated + 1);
  return line;
}

// Names each head where integration_line gives only a number, using the same short form in the
// sentence and in the suggested command so the command can be copied.
std::string unrelated_heads_lines(const HeadPartition& partition) {
  std::string lines;
  for (const codec::Oid& head : partition.unrelated) {
    const std::string shown = short_version(head);
    lines += fmt::format(
        "head {0} shares no ancestor with this line, so it was left standing — `varn merge {0}` "
        "folds it in if that history belongs here\n",
        shown);
  }
  return lines;
}

// Binds the relay's own calls; the overload below takes them as a parameter, so the same flow can
// run against substitutes that answer without a network.
std::expected<FetchOutcome, CliError> fetch_changes(Workspace& workspace, std::string_view url,
                                                    std::optional<std::uint32_t> deepen,
                                                    OutputMode mode, const SyncHost& host) {
  return fetch_changes(workspace, url, deepen, mode, host, relay_fetch_calls());
}

std::expected<FetchOutcome, CliError> fetch_changes(Workspace& workspace, std::string_view url,
                                                    std::optional<std::uint32_t> deepen,
                                                    OutputMode mode, const SyncHost& host,
                                                    const FetchCalls& calls) {
  std::expected<FetchReport, CliError> fetched;
  if (deepen) {
    // Asked before any request past /info: with no frontier there is nothing a deepen could take.
    if (workspace.engine.graph_absent_parents().empty()) {
      // A deepen killed after it saved the whole history but before it rewrote the shallow
      // record leaves a record the graph no longer supports: it goes, so the shallow note stops.
      if (core::load_shallow(workspace.layout)) {
        // The record on disk is cleared first and the process-wide count after it, so a failed
        // save returns its error with that count unchanged. On success the flow still falls
        // through to the refusal, since the deepen itself has nothing to take.
        if (auto saved = core::save_shallow(workspace.layout, 0, ""); !saved) {
          return std::unexpected(
              cli_error(fmt::format("recording the shallow width: {}", saved.error().message())));
        }
        core::set_shallow_missing_parents(0);
      }
      return std::unexpected(cli_error(std::string(kNothingToDeepen), "error"));
    }
    fetched = fetch_via(workspace, host, true, DepthBound{DepthBound::kDeepen, *deepen}, calls);
  } else {
    fetched = fetch_via(workspace, host, false, DepthBound{}, calls);
  }
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const FetchReport& report = *fetched;

  // Taken after the passes, so heads that have just arrived are part of it; computed earlier, the
  // closing line would describe the position before the fetch.
  auto partition = position_head_partition(workspace, std::nullopt);
  if (!partition) return std::unexpected(std::move(partition.error()));

  const std::string shown_url = cage_control_chars(url);
  FetchOutcome outcome;
  outcome.verdicts = report.verdicts;
  // Missing objects do not make this function fail: it returns an outcome, and the caller has to
  // look at this count to know that the fetch was incomplete.
  outcome.missing = report.missing.size();
  std::string& text = outcome.text;
  if (report.verdicts.empty()) {
    text = fmt::format("fetched from {}: nothing new (already up to date)\n", shown_url);
  } else {
    text = fmt::format("fetched from {} as {}:\n", shown_url,
                       cage_control_chars(workspace.identity_name));
    text += write_path_value_rows(merge_report_entries(report.verdicts));
  }

  // Everything after the rows; under porcelain and JSON it goes to standard error.
  std::string after;
  if (report.beyond_horizon > 0) {
    after += fmt::format(
        "{} change(s) were not taken — the bound you asked for stopped here, not the remote's "
        "history. `varn fetch --deepen <n>` takes more; `varn fetch --deepen all` takes the rest\n",
        report.beyond_horizon);
  }
  if (!report.burned_at_source.empty()) {
    after += burned_at_source_line(report.burned_at_source.size());
  }
  if (!report.missing.empty()) after += missing_objects_line(report.missing.size());
  // Said even when nothing new arrived, because heads from an earlier fetch may still be waiting
  // to be folded.
  after += integration_line(repo_heads(workspace).size(), *partition);
  if (!report.verdicts.empty()) {
    after += kNothingWritten;
    if (const std::size_t stale = workspace.engine.stale_disk_paths.size(); stale > 0) {
      after += stale_disk_line(stale);
    }
  }
  const bool human = mode == OutputMode::kHuman;
  if (human) {
    text += after;
  } else {
    say_on_stderr(after);
  }

  // A fetch with no verdicts leaves no operation behind, so repeating an up-to-date fetch does not
  // fill the log.
  if (!report.verdicts.empty()) {
    record_workspace_op(workspace, "fetch",
                        fmt::format("fetch from {} ({} path(s))", url, report.verdicts.size()),
                        false);
  }

  // Comes last and does not depend on whether anything arrived; it follows the same split between
  // the text and standard error as the lines above.
  if (workspace.custody_lock) {
    const std::string note = locked_sync_note("fetch");
    if (human) {
      text += note;
    } else {
      say_on_stderr(note);
    }
  }
  return outcome;
}

}  // namespace varn::work
