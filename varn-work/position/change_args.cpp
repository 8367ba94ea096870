/*
 * Turns one command-line argument into a single version or a set of versions, and words the
 * refusals when the result does not fit what a verb needs. resolve_one_change picks the reading by
 * the argument's shape: the selector path yields a point, while the revset path goes through a
 * RevsetReader and may put a note on standard error. single_change and nonempty_changes then
 * narrow that answer, and require_one_change and resolve_nonempty_revset chain the two stages. The
 * one piece of state that outlives a call is the process-wide flag that limits the note to one.
 */
#include "varn-work/position/change_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "varn-work/base/std_streams.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

using codec::Oid;

// Set by the first note written; a second revset argument in the same process writes none.
std::atomic<bool> head_note_written{false};

// Bounds the length of a refusal: a set of 5 is listed whole, while a set of 7 shows its first 5
// beside the full count.
constexpr std::size_t kListedAtMost = 5;

// The short ids of the answer, or the words for an empty one.
std::string revset_list(const std::vector<Oid>& versions) {
  return versions.empty() ? std::string("nothing in this view") : short_versions(versions);
}

// The note for one `HEAD~<n>` count, when the revset walk and the selector part ways there.
std::optional<std::string> head_steps_note(const Workspace& workspace, std::uint32_t n,
                                           const RevsetReader& reader) {
  // The same spelling goes to both readers, so any difference found lies in the reading and not in
  // the text.
  const std::string spelled = fmt::format("HEAD~{}", n);
  auto walked = reader(spelled);
  // A fault from the reader counts as reaching nothing. The note is only advice, so failing to
  // build it must not fail the command.
  const std::vector<Oid> reached = walked ? std::move(walked->versions) : std::vector<Oid>{};
  const auto selected = resolve_selector(workspace, spelled);
  if (selected) {
    // Agreement means exactly one version and the same one; a set of two that contains the
    // selector's version still gets a note.
    if (reached.size() == 1 && reached.front() == *selected) return std::nullopt;
    return fmt::format(
        "varn: note: `HEAD~{0}` here is the REVSET HEAD~{0} — walked back from the graph's live "
        "heads to {1} — not the selector HEAD~{0} that `varn diff`, `varn show` and a bare `varn "
        "log HEAD~{0}` read, which reaches {2}. Both readings are kept on purpose: ADR 0085.",
        n, revset_list(reached), short_version(*selected));
  }
  // The selector refused and the walk found nothing either, so there are no two answers to tell
  // apart.
  if (reached.empty()) return std::nullopt;
  return fmt::format(
      "varn: note: `HEAD~{0}` here is the REVSET HEAD~{0}, which walks FIRST PARENTS and reached "
      "{1}. `HEAD~{0}` typed bare is the selector HEAD~{0}, which refuses this walk: {2}. The two "
      "`HEAD`s agree here — it is the walk that differs — so this expression answers where the "
      "bare spelling does not. Both readings are kept on purpose: ADR 0085.",
      n, revset_list(reached), selected.error().message);
}

}  // namespace

std::string bad_revset_message(std::string_view argument, const RevsetFault& fault) {
  std::string out = fmt::format("bad revset '{}': {}\n", argument, fault.display);
  if (fault.position) {
    // The position counts characters, as char_count does, and is held to the argument's length: in
    // `ab(` a position of 3 puts the caret just past the end, and a larger one would be pulled
    // back to 3. Both lines carry the same two-space indent, which keeps the caret aligned.
    const std::size_t column = std::min(*fault.position, char_count(argument));
    out += fmt::format("  {}\n  {}^\n", argument, std::string(column, ' '));
  }
  out +=
      "  a selector is @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id prefix "
      "(letters k-z)\n"
      "  a revset also spells sets: x..y, x.. (== x..HEAD), ancestors(x), descendants(x), "
      "author(k), description(p), visible(), all(), combined with & | ~";
  return out;
}

std::optional<std::string> head_reading_note(const Workspace& workspace,
                                             const std::set<std::uint32_t>& head_counts,
                                             const RevsetReader& reader) {
  // An empty set means the expression never mentioned HEAD, so the reader is not asked anything
  // further.
  if (head_counts.empty()) return std::nullopt;
  const auto head = head_selector(workspace);
  if (!head) return std::nullopt;
  auto heads = reader("HEAD");
  const std::vector<Oid> live_heads = heads ? std::move(heads->versions) : std::vector<Oid>{};
  // HEAD itself is compared before any step back from it. If the starting points differ, this one
  // note covers the whole expression; the steps are worth comparing only when both readings start
  // at the same version.
  if (live_heads.size() != 1 || live_heads.front() != *head) {
    return fmt::format(
        "varn: note: HEAD here is the REVSET HEAD — the graph's live heads ({}) — not the "
        "selector HEAD that `varn diff`, `varn show` and a bare `varn log HEAD` read, which is the "
        "dock's finalized tip ({}). They name different changes right now, so `HEAD~<n>` in this "
        "expression is not `HEAD~<n>` typed bare. Both readings are kept on purpose: ADR 0085.",
        revset_list(live_heads), short_version(*head));
  }
  // The set iterates in ascending order, so the smallest count that differs is the one reported.
  for (const std::uint32_t n : head_counts) {
    // Zero stands for HEAD itself, already found equal above.
    if (n == 0) continue;
    if (auto note = head_steps_note(workspace, n, reader)) return note;
  }
  return std::nullopt;
}

bool emit_note_once(std::string_view note) {
  // The exchange reads and sets the flag in one step, so of two threads arriving together only one
  // writes.
  if (head_note_written.exchange(true)) return false;
  write_stderr_line(note);
  return true;
}

std::expected<ChangeAnswer, CliError> resolve_one_change(Workspace& workspace,
                                                         std::string_view argument,
                                                         const RevsetReader& reader) {
  if (is_selector_shape(argument)) {
    auto version = resolve_selector(workspace, argument);
    if (!version) return std::unexpected(std::move(version.error()));
    return ChangeAnswer::of_point(*version);
  }
  // Only this path can produce a note; a selector has already returned above without the reader
  // being called.
  auto answer = reader(argument);
  if (!answer) return std::unexpected(cli_error(bad_revset_message(argument, answer.error())));
  // This asks the reader again for HEAD and perhaps its steps. The note goes out before the caller
  // narrows the answer, so it can precede a refusal of the same argument.
  if (auto note = head_reading_note(workspace, answer->head_counts, reader)) emit_note_once(*note);
  return ChangeAnswer::of_set(std::move(answer->versions));
}

std::expected<ChangeAnswer, CliError> resolve_one_change(Workspace& workspace,
                                                         std::string_view argument) {
  // Capturing the workspace by reference is enough, because the reader is used only while this
  // call runs.
  return resolve_one_change(workspace, argument, [&workspace](std::string_view text) {
    return answer_revset(workspace, text);
  });
}

std::expected<Oid, CliError> single_change(ChangeAnswer answer, std::string_view argument,
                                           std::string_view why) {
  // A point is one version by construction, so the counting below applies to revsets alone.
  if (answer.point) return *answer.point;
  const std::vector<Oid>& set = answer.set;
  if (set.size() == 1) return set.front();
  if (set.empty()) {
    return std::unexpected(cli_error(fmt::format(
        "revset '{}' named no change — {}, and this expression names none. The usual cause is a "
        "typo in an id prefix, so it is refused rather than answered about nothing",
        argument, why)));
  }
  // At least two versions remain here. The minimum keeps the end iterator inside the set when
  // there are fewer than the limit: 2 versions list 2.
  const std::vector<Oid> listed(
      set.begin(), set.begin() + static_cast<std::ptrdiff_t>(std::min(set.size(), kListedAtMost)));
  const std::string listing =
      set.size() <= kListedAtMost
          ? fmt::format("they are {}", short_versions(listed))
          : fmt::format("the first {} are {}", kListedAtMost, short_versions(listed));
  return std::unexpected(cli_error(fmt::format(
      "revset '{0}' named {1} changes ({2}) — {3}, so it takes ONE. Picking one of the {1} would "
      "answer about a change you did not single out, so it is refused instead. Narrow the "
      "expression until it denotes a single change, or type a point selector: @, HEAD, HEAD~<n>, "
      "a version-id prefix (hex) or a change-id prefix (letters k-z)",
      argument, set.size(), listing, why)));
}

std::expected<std::vector<Oid>, CliError> nonempty_changes(ChangeAnswer answer,
                                                           std::string_view argument,
                                                           std::string_view effect) {
  // Wrapped in a vector so that callers handle one shape, whichever way the argument was read.
  if (answer.point) return std::vector<Oid>{*answer.point};
  if (!answer.set.empty()) return std::move(answer.set);
  return std::unexpected(cli_error(
      fmt::format("revset '{}' named no change — an empty answer here would {}, so it is refused "
                  "rather than printed",
                  argument, effect)));
}

std::expected<Oid, CliError> require_one_change(Workspace& workspace, std::string_view argument,
                                                std::string_view why) {
  auto answer = resolve_one_change(workspace, argument);
  // A failed resolution keeps its own message; `why` is quoted only when an answer exists but does
  // not hold exactly one version.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return single_change(std::move(*answer), argument, why);
}

std::expected<std::vector<Oid>, CliError> resolve_nonempty_revset(Workspace& workspace,
                                                                  std::string_view argument,
                                                                  std::string_view effect) {
  auto answer = resolve_one_change(workspace, argument);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return nonempty_changes(std::move(*answer), argument, effect);
}

}  // namespace varn::work
