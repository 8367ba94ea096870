#include "varn-cli/dispatch.hpp"

#include <fmt/format.h>
#include <csignal>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/help.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/rebase.hpp"
#include "varn-cli/telemetry.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/directory_flush.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

std::uint8_t write_outcome(const Outcome& outcome, const ArgSpec& error_spec,
                           std::span<const std::string> words) {
  WriteResult written;
  if (const auto raw = outcome.raw_bytes()) {
    written = write_stdout_bytes(*raw);
  } else {
    written = write_stdout_text(outcome.render(output_mode(error_spec, words)));
  }
  const std::uint8_t status = stdout_exit_status(written, outcome.exit_status());
  if (const auto note = outcome.note()) write_stderr_line(*note);
  return status;
}

std::uint8_t finish(const VerbResult& result, const ArgSpec& error_spec,
                    std::span<const std::string> words) {
  if (!result) {
    report_error(error_spec, result.error(), words);
    return 1;
  }
  return write_outcome(**result, error_spec, words);
}

std::uint8_t empty_outcome(const ArgSpec& error_spec, std::span<const std::string> words) {
  return write_outcome(TextOutcome(""), error_spec, words);
}

bool is_help_word(std::string_view word) {
  return word == "-h" || word == "help" || word == "--help";
}

std::uint8_t help_road(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (looks_like_flag(word)) continue;
    const auto rest = words.subspan(i + 1);
    if (const CommandSpec* row = find_row(word)) {
      (void)print_verb_help(word, row, rest);
    } else if (is_help_word(word)) {
      (void)print_general_help();
    } else if (word == "bisect") {
      (void)print_verb_help(word, nullptr, rest);
    } else {
      report_error(DEFAULT_SPEC, cli_error(unknown_command(UnknownWording::kHelp, word)), words);
      return 1;
    }
    return empty_outcome(DEFAULT_SPEC, words);
  }
  (void)print_general_help();
  return empty_outcome(DEFAULT_SPEC, words);
}

std::uint8_t bisect_road(std::span<const std::string> words) {
  const bool help = (words.size() >= 1 && (words[0] == "-h" || words[0] == "--help")) ||
                    (words.size() >= 2 && (words[1] == "--help" || words[1] == "-h"));
  if (help) {
    (void)print_verb_help("bisect", nullptr, words);
    return 0;
  }
  auto prepared = prepare_verb_args(BISECT_SPEC, words);
  if (!prepared) {
    report_error(BISECT_SPEC, prepared.error(), {});
    return 1;
  }
  telemetry_log_verb("bisect");
  const VerbResult result = verbs::run_bisect(VerbArgs(std::move(*prepared), BISECT_SPEC));
  if (!result) {
    report_error(BISECT_SPEC, result.error(), {});
    return 1;
  }
  const WriteResult written = write_stdout_text((*result)->render(OutputMode::kHuman));
  return stdout_exit_status(written, (*result)->exit_status());
}

// A flag that no sub-command of the verb takes, refused by the sub-command the words name, so
// the refusal lists that sub-command's own flags rather than the union the verb's row holds.
std::optional<std::string> leaf_flag_refusal(const CommandSpec& row,
                                             std::span<const std::string> words) {
  const std::span<const ArgSpec> leaves = leaves_of(row.verb);
  if (leaves.empty()) return std::nullopt;
  const std::optional<std::string> word = subcommand_word(words, leaves);
  const ArgSpec* leaf = word ? find_leaf(leaves, *word) : nullptr;
  if (leaf == nullptr) return std::nullopt;
  auto parsed = parse_leaf(*leaf, leaves, words);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

std::uint8_t row_road(const CommandSpec& row, std::span<const std::string> words) {
  auto scanned = scan_flags(row, words);
  if (!scanned) {
    if (auto refused = leaf_flag_refusal(row, words)) {
      report_error(row, cli_error(std::move(*refused), "unknown_flag"), words);
      return 1;
    }
    report_error(row, cli_error(std::move(scanned.error()), "unknown_flag"), words);
    return 1;
  }
  if (*scanned == HelpRequest::kYes) {
    (void)print_verb_help(row.verb, &row, words);
    return empty_outcome(row, words);
  }
  if (auto counted = check_positionals(row, words); !counted) {
    report_error(row, cli_error(std::move(counted.error())), words);
    return 1;
  }
  auto prepared = prepare_verb_args(row, words);
  if (!prepared) {
    report_error(row, prepared.error(), words);
    return 1;
  }
  return finish(run_verb(row, std::move(*prepared)), row, words);
}

std::uint8_t dispatch(std::span<const std::string> args) {
  const std::string verb = args.empty() ? std::string("help") : args.front();
  const std::span<const std::string> words = args.empty() ? args : args.subspan(1);

  if (verb == "bisect") return bisect_road(words);

  const CommandSpec* row = find_row(verb);
  const ArgSpec& error_spec = row ? static_cast<const ArgSpec&>(*row) : DEFAULT_SPEC;

  if (is_help_word(verb)) return help_road(words);
  if (verb == "-V" || verb == "--version") {
    return write_outcome(VersionOutcome(), error_spec, words);
  }
  if (row) return row_road(*row, words);

  report_error(error_spec, cli_error(unknown_command(UnknownWording::kDispatch, verb)), words);
  return 1;
}

}  // namespace

VerbResult run_verb(const CommandSpec& row, std::vector<std::string> words) {
  core::set_current_repo_need(static_cast<std::uint8_t>(
      (row.need.graph ? core::kNeedGraph : 0) | (row.need.objects ? core::kNeedObjects : 0)));
  telemetry_log_verb(row.verb);
  return row.handler(VerbArgs(std::move(words), row));
}

void report_error(const ArgSpec& spec, const CliError& error, std::span<const std::string> words) {
  if (output_mode(spec, words) == OutputMode::kJson) {
    write_stderr_line(error_json(error));
  } else {
    // A refusal often echoes words it was given (a path, a target, a key); none of them may
    // steer the terminal. Lines stay lines; every other control is shown, not obeyed.
    std::string shown;
    std::string_view rest = error.message;
    for (;;) {
      const std::size_t end = rest.find('\n');
      shown += cage_control_chars(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      shown += '\n';
      rest.remove_prefix(end + 1);
    }
    write_stderr_line("varn: " + shown);
  }
}

std::optional<std::string> shallow_note() {
  const std::uint64_t missing = core::shallow_missing_parents();
  if (missing == 0) return std::nullopt;
  const bool one = missing == 1;
  const std::string what = fmt::format("{} {} named by changes {} holds {} not held here", missing,
                                       one ? "parent" : "parents", "it", one ? "is" : "are");
  return fmt::format(
      "note: this position is shallow — {}, so any answer drawn from history before that point "
      "is PARTIAL and not an absence. Run `varn fetch --deepen <n>` to take more, or `varn fetch "
      "--deepen all` for the whole DAG",
      what);
}

std::uint8_t cli_main(int argc, char** argv) {
  // A reader that closes the pipe early is not an error: with SIGPIPE ignored the write reports
  // EPIPE, which the stream writer treats as success.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG and is reported (or, for the verb log,
  // dropped) instead of ending a verb whose work may be half done.
  std::signal(SIGXFSZ, SIG_IGN);
  // A verb held up by another one's store lock says so rather than sit silent.
  core::set_store_lock_wait_notice([](std::string_view line) { write_stderr_line(line); });
  // A file renamed into place whose directory could not be flushed is written, but said to be.
  codec::set_directory_flush_notice([](std::string_view line) { write_stderr_line(line); });
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::uint8_t status = dispatch(args);
  // The verb's work is done, but the log does not know of it (its warning said so): a run that
  // looks successful would have `undo` step back the operation before it.
  if (take_unrecorded_operation() && status == 0) status = 1;
  if (const auto note = shallow_note()) write_stderr_line(*note);
  telemetry_after_verb();
  return status;
}

}  // namespace varn::cli
