// `varn bisect`: a binary search over the change graph for the change that introduced a
// regression, one sub-command per invocation, the session kept in the position's `bisect` file
// between them. Always human text: the sub-commands declare no flags.

#include "varn-cli/verbs/bisect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/bisect/advance.hpp"
#include "varn-work/bisect/narrow.hpp"
#include "varn-work/bisect/replay.hpp"
#include "varn-work/bisect/run.hpp"
#include "varn-work/bisect/transcript.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::cli {

namespace {

// Turns the words after `varn bisect` into one step on a saved session. run_bisect picks the
// sub-command and takes the tree lock where one is needed, bisect_dispatch passes control to a
// verb wrapper that checks the words and opens the repository, and the wrapper calls a function
// that works on the Workspace and answers text or a CliError. Invocations share state only through
// the session that load_bisect_state reads from the workspace layout. `start` creates that
// session, marks and `terms` change it, `status` and `log` read it, and `reset` removes it.
constexpr std::string_view kBisectNoSessionMark =
    "no bisect in progress — `varn bisect start` first";

// Used both when the terms are shown and when they are changed; the text ends in a newline so
// set_bisect_terms can append its second line directly.
std::string bisect_terms_line(const BisectTerms& terms) {
  return fmt::format(
      "terms: `{}` is the change that does NOT have it, `{}` is the change that does\n",
      terms.good_word, terms.bad_word);
}

// Keeps the order of the ids and puts the separator before each one but the first, so three ids
// give `a, b, c`. An empty list gives an empty string, which is why render_bisect_status tests for
// emptiness before it calls this.
std::string bisect_short_ids(std::span<const codec::Oid> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += bisect_short_id(ids[i]);
  }
  return out;
}

}  // namespace

// The three refusals, for a running session, uncaptured edits and no recorded change, all come
// before the save, so a refused start leaves no new session behind.
std::expected<std::string, CliError> bisect_start(Workspace& workspace) {
  if (load_bisect_state(workspace.layout)) {
    return std::unexpected(
        cli_error("a bisect is already in progress — `varn bisect reset` to end it first"));
  }
  // The base may be empty here and is still handed to the edit check. A repository with loose
  // edits and no finalized change is therefore told about the edits first, and about the missing
  // change only on the next try.
  const std::optional<codec::Oid> base = working_version(workspace);
  auto edited = has_uncaptured_edits(workspace, base);
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Start itself moves nothing, but the marks that follow check out other changes over the working
  // tree, so loose edits are refused before a session exists.
  if (*edited) {
    return std::unexpected(
        cli_error("refusing to materialize over uncaptured working-tree edits — capture them "
                  "first (`varn describe -m \"<subject>\"`), then retry"));
  }
  if (!base)
    return std::unexpected(cli_error("nothing to bisect yet — no finalized changes recorded"));
  BisectState fresh;
  fresh.terms = default_bisect_terms();
  // This is where bisect_reset returns to. The check above has ruled out an empty base, so a
  // session made here always says where it began; both bounds are still unset.
  fresh.started_from = base;
  if (auto saved = save_bisect_or_error(fresh, workspace.layout); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Recorded after the save, so a start that could not be saved leaves no entry.
  record_workspace_op(workspace, "bisect", "start", false);
  return std::string(
      "bisect started — now mark the two bounds:\n"
      "  varn bisect bad <selector>   a change that HAS the regression\n"
      "  varn bisect good <selector>  a change that does NOT\n");
}

// Settles which change the verdict is for, notes the verdict in the loaded session, and leaves the
// next step to advance_bisect. An unresolvable selector returns before the session is touched.
std::expected<std::string, CliError> bisect_mark(Workspace& workspace, Verdict verdict,
                                                 const std::optional<std::string>& selector) {
  std::optional<BisectState> session = load_bisect_state(workspace.layout);
  if (!session) return std::unexpected(cli_error(std::string(kBisectNoSessionMark)));
  // The zero value is only a placeholder: the two branches that go on both assign it, and the
  // third returns.
  codec::Oid target{};
  if (selector) {
    auto resolved = resolve_selector(workspace, *selector);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    target = *resolved;
  } else if (session->checked_out) {
    // With no selector the verdict falls on the change the session has checked out, so a user who
    // tests and marks in turn never has to type an id.
    target = *session->checked_out;
  } else {
    // Reached when nothing is checked out yet, as right after `start`. The example uses the
    // session's own word, so with the bad verdict renamed to `slow` it reads `varn bisect slow
    // HEAD`.
    return std::unexpected(
        cli_error(fmt::format("no change to mark — pass a selector, e.g. `varn bisect {} HEAD`",
                              session->terms.bad_word)));
  }
  // The mark has to be in the session before advance_bisect receives it, since the next step is
  // worked out from the session as passed.
  mark_bisect_verdict(*session, verdict, target);
  auto step = advance_bisect(workspace, *session, bisect_mark_description(verdict, target));
  if (!step) return std::unexpected(std::move(step.error()));
  return render_bisect_step(*step, session_terms(workspace.layout));
}

// Everything that can refuse runs while the session still exists: the move guard, then the
// overwrite check. Only after both does it clear the session and move the tree, so a refused reset
// can be retried with the session intact.
std::expected<std::string, CliError> bisect_reset(Workspace& workspace) {
  const std::optional<BisectState> session = load_bisect_state(workspace.layout);
  if (!session) return std::unexpected(cli_error("no bisect in progress"));
  if (auto guarded = working_tree_move_guard(workspace, MoveGuardMode::kCheckBisect); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  // Taken before the session is cleared and used twice, so the overwrite check and the move work
  // from the same list of paths.
  const std::vector<std::string> shown = bisect_shown_paths(workspace);
  // A session file made elsewhere may not say where it began; moving to nothing would empty the
  // tree, so it goes to what the working copy shows once the session is gone.
  std::optional<codec::Oid> target = session->started_from;
  if (!target) {
    if (auto shown_then = readable_version(workspace)) target = *shown_then;
  }
  // Needs the final target, so it follows the fallback above, and it is the last refusal before
  // the session is removed.
  if (auto clear = bisect_refuse_overwrite(workspace, target, shown); !clear) {
    return std::unexpected(std::move(clear.error()));
  }
  // A named local, so it lasts until the function returns and spans both the clear and the move.
  // Written as an unnamed temporary it would end at its own semicolon.
  const BisectSignalHold hold;
  // A failed clear returns before the tree is moved.
  if (auto cleared = clear_bisect_state(workspace.layout); !cleared) {
    return std::unexpected(cli_error(fmt::format("clear bisect: {}", cleared.error().message())));
  }
  if (auto moved = move_working_tree(workspace, target, shown); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  record_workspace_op(workspace, "bisect", "reset", false);
  // A session without a recorded start has no id to report, even when the fallback found a target,
  // so the answer is the plain line.
  if (!session->started_from) return std::string("bisect reset\n");
  return fmt::format("bisect reset — working tree restored to {}\n",
                     bisect_short_id(*session->started_from));
}

// Replaces the two words and saves the session. Invalid words return before the save, so the old
// pair stays in force.
std::expected<std::string, CliError> set_bisect_terms(Workspace& workspace,
                                                      std::string_view good_word,
                                                      std::string_view bad_word) {
  std::optional<BisectState> session = load_bisect_state(workspace.layout);
  if (!session) return std::unexpected(cli_error(std::string(kBisectNoSessionMark)));
  auto terms = validate_terms(good_word, bad_word);
  if (!terms) return std::unexpected(cli_error(std::move(terms.error())));
  // Only the words change. The verdicts already given are kept in the bad, good and skip fields,
  // so they survive a rename.
  session->terms = *terms;
  if (auto saved = save_bisect_or_error(*session, workspace.layout); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  record_workspace_op(workspace, "bisect",
                      fmt::format("terms {} {}", terms->good_word, terms->bad_word), false);
  // After renaming to `fast` and `slow` the second line says that `varn bisect good` still means
  // `varn bisect fast`. That holds because bisect_dispatch tests the built-in words before it
  // looks at the session's.
  return bisect_terms_line(*terms) +
         fmt::format("  renamed, not retired: `varn bisect good` still means `varn bisect {}`\n",
                     terms->good_word);
}

// Having no session is an ordinary answer here, not a CliError, so a bare `varn bisect` succeeds
// outside a session.
std::string render_bisect_status(const Workspace& workspace) {
  const std::optional<BisectState> session = load_bisect_state(workspace.layout);
  if (!session) return "no bisect in progress — `varn bisect start` to begin\n";
  const BisectTerms& terms = session->terms;
  const auto row = [](std::string_view label, std::string_view value) {
    // Labels are padded to eight columns, the width of `testing:`, so `skip:` gets three extra
    // spaces and the values line up. A longer renamed word is not cut; it pushes its own value to
    // the right.
    return fmt::format("  {:<8} {}\n", label, value);
  };
  const auto unset = [](std::string_view word) {
    return fmt::format("(unset — `varn bisect {} <selector>`)", word);
  };
  std::string out = "bisect in progress\n";
  out += row(fmt::format("{}:", terms.bad_word),
             session->bad ? bisect_short_id(*session->bad) : unset(terms.bad_word));
  // There is one bad bound but a list of good ones. Both rows are printed even when unset, with
  // the command that would set them.
  out += row(fmt::format("{}:", terms.good_word),
             session->goods.empty() ? unset(terms.good_word) : bisect_short_ids(session->goods));
  // Skips and the change under test are not bounds to be filled in, so they get a row only when
  // present.
  if (!session->skips.empty()) out += row("skip:", bisect_short_ids(session->skips));
  if (session->checked_out) {
    out += row("testing:", fmt::format("{} (checked out)", bisect_short_id(*session->checked_out)));
  }
  return out;
}

// Unlike `status`, this refuses without a session, so the no-session sentence never takes the
// place of a transcript.
std::expected<std::string, CliError> bisect_log(const Workspace& workspace) {
  const std::optional<BisectState> session = load_bisect_state(workspace.layout);
  if (!session) {
    return std::unexpected(
        cli_error("no bisect in progress — nothing to transcribe (`varn bisect start` to begin)"));
  }
  return write_bisect_transcript(*session);
}

namespace verbs {

namespace {

// Finds the declaration for the sub-command and parses the words against it. The result still has
// the sub-command as its first positional, which bisect_leaf_words takes off.
std::expected<VerbArgs, CliError> bisect_leaf_args(const VerbArgs& args, std::string_view word) {
  const std::span<const ArgSpec> leaves = leaves_of("bisect");
  const ArgSpec* leaf = find_leaf(leaves, word);
  // The lookup answers null for an undeclared word, and the parse below dereferences the pointer.
  if (leaf == nullptr) return std::unexpected(cli_error(fmt::format("no bisect leaf '{}'", word)));
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  return std::move(*parsed);
}

// The positionals after the sub-command word.
std::vector<std::string> bisect_leaf_words(const VerbArgs& leaf_args) {
  std::vector<std::string> words = leaf_args.positionals();
  // Erasing from an empty vector is undefined, hence the test.
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// Carries a CliError through unchanged and wraps text as an outcome, so the session functions need
// not know about VerbResult.
VerbResult bisect_text(std::expected<std::string, CliError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

VerbResult bisect_status_verb(const VerbArgs& args) {
  // A bare `varn bisect` also lands here, with no words at all; there is then no sub-command word
  // to parse, so the check is skipped.
  if (!args.words().empty()) {
    if (auto checked = bisect_leaf_args(args, "status"); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return text_outcome(render_bisect_status(*workspace));
}

// The words are checked against the canonical verdict's leaf; `opened` is the handle the
// renamed-word path already holds.
VerbResult bisect_mark_verb(const VerbArgs& args, Verdict verdict,
                            std::optional<Workspace> opened = std::nullopt) {
  // With the bad verdict renamed to `slow`, `varn bisect slow X` is checked as `bad X`, because
  // `slow` has no declaration of its own.
  const std::string word(verdict_word(verdict));
  auto checked = bisect_leaf_args(args.args_with_first_word(word), word);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::vector<std::string> words = bisect_leaf_words(*checked);
  // Opened only after the words have passed, and only if the caller did not hand over a handle.
  if (!opened) {
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    opened = std::move(*workspace);
  }
  // An empty selector tells bisect_mark to use the checked-out change.
  const std::optional<std::string> selector =
      words.empty() ? std::nullopt : std::optional<std::string>(words.front());
  return bisect_text(bisect_mark(*opened, verdict, selector));
}

// Serves the sub-commands that need nothing but the workspace; `start` and `reset` pass their
// function as the body.
VerbResult bisect_simple_verb(const VerbArgs& args, std::string_view word,
                              std::expected<std::string, CliError> (*body)(Workspace&)) {
  if (auto checked = bisect_leaf_args(args, word); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return bisect_text(body(*workspace));
}

VerbResult bisect_terms_verb(const VerbArgs& args) {
  auto checked = bisect_leaf_args(args, "terms");
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::vector<std::string> words = bisect_leaf_words(*checked);
  // Past this check there are either no words or at least two, so reading words[1] below stays in
  // bounds.
  if (words.size() == 1) {
    return std::unexpected(
        cli_error("usage: varn bisect terms [<good-word> <bad-word>] — both words or neither"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // With no words this only shows the pair: nothing is saved and no operation is recorded.
  if (words.empty()) {
    const std::optional<BisectState> session = load_bisect_state(workspace->layout);
    if (!session) return std::unexpected(cli_error(std::string(kBisectNoSessionMark)));
    return text_outcome(bisect_terms_line(session->terms));
  }
  return bisect_text(set_bisect_terms(*workspace, words[0], words[1]));
}

VerbResult bisect_run_verb(const VerbArgs& args) {
  // The words are taken as they stand and not parsed as a leaf, since options after the command
  // belong to the command. `varn bisect run make -j4` gives the command `make` and the arguments
  // `-j4`; with exactly two words the argument span is empty.
  const std::vector<std::string>& words = args.words();
  if (words.size() < 2) return std::unexpected(cli_error("usage: varn bisect run <cmd> [args...]"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const OsSpawner spawner;
  auto step =
      bisect_run(*workspace, words[1], std::span<const std::string>(words).subspan(2), spawner);
  if (!step) return std::unexpected(std::move(step.error()));
  return text_outcome(render_bisect_step(*step, session_terms(workspace->layout)));
}

// The file is read, checked and parsed in full before the repository is opened, so a bad file
// cannot disturb a session.
VerbResult bisect_replay_verb(const VerbArgs& args) {
  auto checked = bisect_leaf_args(args, "replay");
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::vector<std::string> words = bisect_leaf_words(*checked);
  if (words.empty()) return std::unexpected(cli_error("usage: varn bisect replay <file>"));
  const std::string& file = words.front();
  // For messages only; the file is opened by the name as typed.
  const std::string shown_file = cage_control_chars(file);
  auto bytes = core::read_with_retry(std::filesystem::path(file));
  if (!bytes) {
    return std::unexpected(cli_error(
        fmt::format("bisect replay: cannot read {}: {}", shown_file, bytes.error().message())));
  }
  const std::string text(bytes->begin(), bytes->end());
  // Comes before the parse, so the transcript parser and its messages deal only in valid UTF-8.
  if (!codec::is_valid_utf8(text)) {
    return std::unexpected(cli_error(fmt::format(
        "bisect replay: cannot read {}: the file is not valid UTF-8 text", shown_file)));
  }
  auto directives = parse_bisect_transcript(text);
  if (!directives) {
    return std::unexpected(cli_error(fmt::format("{}: {}", shown_file, directives.error())));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto step = bisect_replay(*workspace, *directives);
  if (!step) return std::unexpected(std::move(step.error()));
  return text_outcome(fmt::format("replayed {} mark(s) from {}\n{}", bisect_mark_count(*directives),
                                  shown_file,
                                  render_bisect_step(*step, session_terms(workspace->layout))));
}

// A word that is no sub-command may be the session's renamed verdict; telling which needs the
// session, so the repository is opened first, and a failure to open is not the answer here.
VerbResult bisect_other_verb(const VerbArgs& args, const std::string& word) {
  auto workspace = open_repo_for_verb();
  std::optional<BisectState> session;
  if (workspace) session = load_bisect_state(workspace->layout);
  if (session) {
    if (const std::optional<Verdict> verdict = classify_verdict_word(word, session->terms)) {
      // The handle is moved away, which is fine because this returns at once and the session is a
      // separate copy.
      return bisect_mark_verb(args, *verdict, std::move(*workspace));
    }
  }
  std::string text = fmt::format(
      "unknown bisect subcommand '{}' — use start | good | bad | skip | reset | status | run | "
      "log | replay | terms",
      cage_control_chars(word));
  // Added only when the words differ from the defaults, as the list above does not name the
  // renamed ones.
  if (session && !terms_are_default(session->terms)) {
    text += fmt::format("\n  this session renamed its verdicts to `{}`/`{}`",
                        session->terms.good_word, session->terms.bad_word);
  }
  return std::unexpected(cli_error(std::move(text)));
}

// Built-in words are tested first, so a session's own words are consulted only for what is left
// over. That keeps `good` and `bad` working after a rename.
VerbResult bisect_dispatch(const VerbArgs& args, const std::string& first) {
  if (first == "status") return bisect_status_verb(args);
  if (first == "start") return bisect_simple_verb(args, "start", bisect_start);
  if (first == "good") return bisect_mark_verb(args, Verdict::kGood);
  if (first == "bad") return bisect_mark_verb(args, Verdict::kBad);
  if (first == "skip") return bisect_mark_verb(args, Verdict::kSkip);
  if (first == "reset") return bisect_simple_verb(args, "reset", bisect_reset);
  // Written out because bisect_log takes a const Workspace, so its type does not match the
  // function pointer bisect_simple_verb expects.
  if (first == "log") {
    if (auto checked = bisect_leaf_args(args, "log"); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return bisect_text(bisect_log(*workspace));
  }
  if (first == "terms") return bisect_terms_verb(args);
  if (first == "run") return bisect_run_verb(args);
  if (first == "replay") return bisect_replay_verb(args);
  return bisect_other_verb(args, first);
}

}  // namespace

VerbResult run_bisect(const VerbArgs& args) {
  const std::vector<std::string>& words = args.words();
  const std::string first = words.empty() ? std::string("status") : words.front();
  // Marks, resets and replays each save the session and move the tree: one waits for another,
  // so neither mark is lost and no two moves interleave. `run` takes the lock around each of
  // its own moves only, never while the test runs; reading verbs take none.
  if (first == "status" || first == "log" || first == "run") return bisect_dispatch(args, first);
  // Held until the dispatch below has returned. The choice rests on the first word alone, so an
  // unknown word waits too, since it may turn out to be a renamed verdict, and so does `terms`
  // when it only shows the pair.
  auto lock = TreeRunLock::wait_here();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return bisect_dispatch(args, first);
}

}  // namespace verbs

}  // namespace varn::cli
