/*
 * Returns named paths in the working tree to the content of a base version, either the working
 * version or the one picked by --source. The difference between that base and the disk is taken
 * once, and each named path gets a verdict from it. One refused verdict ends the run before a byte
 * is written; otherwise the verdicts become a plan of writes and deletions. The plan may be
 * narrowed by hunk questions, is checked for obstacles on disk, and is then carried out entry by
 * entry. Verdicts and plan entries point into the rows of that one difference, so it has to
 * outlive them both. The closing report depends on the mode: picked hunks, a plain restore, or a
 * restore from a source.
 */
#include "varn-cli/verbs/restore.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/cat.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestoreUsage =
    "usage: varn restore [--source <selector>] <path>... [--dry-run] [--delete-absent]";
// Used twice, by the terminal check in run_restore and by the quit text in restore_pick, so both
// name the same command.
constexpr std::string_view kRestoreInvocation = "varn restore -p";
constexpr std::string_view kRestoreQuestion = "discard this hunk?";
constexpr std::string_view kRestoreAlternative = "varn restore <path>... --dry-run";

// Fits a run without --source, where the base is the working version and whatever differs on disk
// is an edit no change holds.
constexpr std::string_view kRestoreRecoveryBase =
    "Nothing ever recorded them, so neither `varn undo` nor `varn op restore` can bring them back "
    "— an uncaptured edit is not in the operation log, in a change, or in an object, which is "
    "what makes it uncaptured.";
// With --source the disk may differ from the base and still hold content some change records, so
// this text separates what can be fetched again from what cannot.
constexpr std::string_view kRestoreRecoverySource =
    "Where that is content a change records, `varn cat <path>` still prints it and `varn restore "
    "<path>` (no --source) puts it back; where it is an uncaptured edit, nothing ever recorded it "
    "and nothing — not `varn undo`, not `varn op restore` — can bring it back.";

// Shared by the refusal, the stopped-run text and the hunk report, so that what they promise about
// getting content back follows the same flag.
std::string_view restore_recovery(const RestoreFlags& flags) {
  return flags.source ? kRestoreRecoverySource : kRestoreRecoveryBase;
}

// Zero takes the plural as well: 0 paths, 1 path, 2 paths.
std::string_view restore_plural(std::size_t n) {
  return n == 1 ? "" : "s";
}

// A named path as the difference and the manifest spell it: slash separators, component by
// component, so `a//b` and `./a/b` name `a/b`.
std::string restore_path_key(std::string_view named) {
  const std::string slashed = codec::to_slash_path(named);
  std::string key;
  std::size_t at = 0;
  // The bound is inclusive so the last component is handled when no slash follows it; `at` then
  // becomes size + 1 and ends the loop. For `a//b` the parts are `a`, an empty one and `b`, giving
  // `a/b`. A `..` is kept as an ordinary component, a leading slash is dropped, and `.` alone
  // gives an empty key.
  while (at <= slashed.size()) {
    std::size_t end = slashed.find('/', at);
    if (end == std::string::npos) end = slashed.size();
    const std::string_view part = std::string_view(slashed).substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    at = end + 1;
  }
  return key;
}

// Paths reach the terminal in every text below: control characters are shown, never obeyed.
std::string restore_shown(std::string_view path) {
  return cage_control_chars(path);
}

// What the difference says about one named path. restore_classify fills it in, and refusal, plan
// and reports are all derived from it, so a new kind has to be considered in refused() and in each
// of those places.
struct RestoreVerdict {
  enum class Kind : std::uint8_t {
    kCannotOpen,
    kBaseSealed,
    kRestorable,
    kNoOp,
    kUnrecorded,
    kAbsentAtSource,
  };
  Kind kind = Kind::kNoOp;
  std::string path;
  // Not owned: it points at a row inside RestoreLiveDelta and stays null when the difference has
  // no row for the path. The restorable and absent-at-source kinds have it set, which the plan
  // relies on.
  const DeltaRow* entry = nullptr;
  PathRefusal refusal;               // kCannotOpen and kBaseSealed
  std::optional<codec::Oid> object;  // the base object, when known
  // Affects the wording only: the file is put back or created rather than an edit being discarded
  // or overwritten.
  bool absent_on_disk = false;       // kRestorable

  // A single refused verdict stops the whole run. A path absent at the source is not among them,
  // because leaving it alone or deleting it are both valid outcomes there.
  bool refused() const {
    return kind == Kind::kCannotOpen || kind == Kind::kBaseSealed || kind == Kind::kUnrecorded;
  }
};

// One step of the run, a write or a deletion. Entries are carried out in plan order, and
// restore_stopped_text depends on that order to tell finished steps from untouched ones.
struct RestorePlanEntry {
  bool is_delete = false;
  std::string path;
  // Borrowed from the same row as the verdict's; the disk check reads its new side and
  // restore_access reads its tiers.
  const DeltaRow* entry = nullptr;
  // Starts as a copy of the base side's bytes. Picking hunks may replace it with a rebuilt text,
  // and a deletion leaves it empty.
  codec::Bytes bytes;  // a write's content

  std::string display() const {
    return is_delete ? restore_shown(path) + " (deleted)" : restore_shown(path);
  }
};

// The difference together with the base's manifest. Both are needed because a path without a row
// is either unchanged or unknown to the base, and only the manifest can tell those apart.
struct RestoreLiveDelta {
  Delta delta;
  codec::ManifestMap base_manifest;
};

// Compares the base with the files on disk. The base is the left side, so in every row old_side is
// what a restore puts back and new_side is what it would overwrite.
std::expected<RestoreLiveDelta, CliError> restore_live_delta(Workspace& workspace,
                                                             const codec::Oid& base) {
  // The pathspec is left empty: the named paths are matched against the rows afterwards, in
  // restore_classify.
  const ComparisonRequest request{
      .pathspec = {}, .left = SideSpec::at(base), .right = SideSpec::working_copy()};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  auto delta = version_diff(workspace, *comparison);
  if (!delta) return std::unexpected(std::move(delta.error()));
  return RestoreLiveDelta{std::move(*delta), workspace.engine.graph_manifest_or_empty(base)};
}

// Turns the reason a row could not be read into the refusal shown to the user. Only an embargo
// carries a time, its reveal_at; missing and sealed content both end up as the plain sealed
// refusal.
PathRefusal restore_refusal_of(const UnreadableRung& rung) {
  switch (rung.reason) {
    case UnreadableRung::Reason::kBurned:
      return {PathRefusal::Kind::kBurned, 0};
    case UnreadableRung::Reason::kEmbargoed:
      return {PathRefusal::Kind::kStillEmbargoed, rung.reveal_at};
    case UnreadableRung::Reason::kMissing:
    case UnreadableRung::Reason::kSealed:
      break;
  }
  return {PathRefusal::Kind::kSealed, 0};
}

// Empty when the base has nothing at the path, so that no address is quoted for an object that
// does not exist.
std::optional<codec::Oid> restore_base_object(const DeltaRow& row) {
  if (row.old_side.kind == DeltaSide::Kind::kAbsent) return std::nullopt;
  return row.old_side.address;
}

// Gives one verdict per named path, in the order named, repeats included. The verdicts keep
// pointers into `live`, so the caller must hold it until the last write and report are done.
std::vector<RestoreVerdict> restore_classify(const RestoreLiveDelta& live,
                                             std::span<const std::string> paths,
                                             const RestoreFlags& flags) {
  std::map<std::string, const DeltaRow*, codec::PathLess> by_path;
  for (const DeltaRow& row : live.delta.rows) by_path.emplace(row.change.path, &row);
  std::vector<RestoreVerdict> verdicts;
  verdicts.reserve(paths.size());
  for (const std::string& named : paths) {
    RestoreVerdict verdict;
    verdict.path = restore_path_key(named);
    const auto found = by_path.find(verdict.path);
    // No row means disk and base do not differ here. If the manifest lists the path it already
    // holds the base content and is a no-op; if not, the path is on neither side and counts as
    // unrecorded.
    if (found == by_path.end()) {
      verdict.kind = live.base_manifest.contains(verdict.path) ? RestoreVerdict::Kind::kNoOp
                                                               : RestoreVerdict::Kind::kUnrecorded;
      verdicts.push_back(std::move(verdict));
      continue;
    }
    const DeltaRow& row = *found->second;
    verdict.entry = &row;
    verdict.object = restore_base_object(row);
    // Tested before the sides are looked at, so a row that could not be opened is refused and
    // never reaches the plan with bytes nobody could read.
    if (const auto* unreadable = std::get_if<UnreadableRung>(&row.rung)) {
      verdict.kind = RestoreVerdict::Kind::kCannotOpen;
      verdict.refusal = restore_refusal_of(*unreadable);
    } else if (row.old_side.kind == DeltaSide::Kind::kReadable) {
      verdict.kind = RestoreVerdict::Kind::kRestorable;
      // A row classed as deleted has a base side but no file on disk, so restoring it creates the
      // file instead of replacing one.
      verdict.absent_on_disk = row.change.delta_class == DeltaClass::kDeleted;
    } else if (row.change.delta_class == DeltaClass::kAdded) {
      verdict.kind =
          flags.source ? RestoreVerdict::Kind::kAbsentAtSource : RestoreVerdict::Kind::kUnrecorded;
    } else {
      // What is left is a path the base does record but whose old side is not readable, so there
      // are no bytes to write back.
      verdict.kind = RestoreVerdict::Kind::kBaseSealed;
      verdict.refusal = {PathRefusal::Kind::kSealed, 0};
    }
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

// Explains a run that was refused as a whole: first the count, then a reason for each refused
// path, then what became of the restorable ones. With three paths named and one refused it opens
// with "1 of the 3 named paths cannot be restored".
std::string restore_refusal_text(const Workspace& workspace,
                                 std::span<const RestoreVerdict> verdicts, const codec::Oid& base,
                                 const RestoreFlags& flags) {
  const std::string base_label = short_version(base);
  std::size_t refused = 0;
  std::size_t restorable = 0;
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.refused()) ++refused;
    if (verdict.kind == RestoreVerdict::Kind::kRestorable) ++restorable;
  }
  std::string text =
      fmt::format("varn restore wrote nothing: {} of the {} named path{} cannot be restored.\n",
                  refused, verdicts.size(), restore_plural(verdicts.size()));
  for (const RestoreVerdict& verdict : verdicts) {
    if (!verdict.refused()) continue;
    const std::string shown = restore_shown(verdict.path);
    std::string reason;
    if (verdict.kind == RestoreVerdict::Kind::kUnrecorded) {
      // With a source, a file that is only on disk was already classified as absent at the source.
      // An unrecorded path here is therefore missing on both sides, and the text can say it exists
      // nowhere.
      reason = flags.source
                   ? fmt::format(
                         "{0} is not recorded at {1} and is not in your working tree either — "
                         "there is nothing to write and no local copy to delete, so this is a path "
                         "that exists nowhere rather than a path that change predates. Check the "
                         "spelling, or name a selector that records it (`varn log --path {0}` "
                         "shows where it was).",
                         shown, base_label)
                   : fmt::format(
                         "{} is not recorded at {} — there is nothing to return it to. `varn "
                         "restore` puts back content a change holds, and this change holds none "
                         "for this path: an uncaptured file is discarded with `rm`, which says "
                         "what it is doing.",
                         shown, base_label);
    } else {
      PathRefusal refusal = verdict.refusal;
      // Whether the position holds the key is looked up here and not while classifying, since only
      // an embargo refusal with a known object needs it.
      if (refusal.kind == PathRefusal::Kind::kStillEmbargoed && verdict.object) {
        refusal.key_held = position_holds_key(workspace, *verdict.object);
      }
      reason = describe_path_object(refusal, shown, base, verdict.object, workspace.identity_name,
                                    workspace.now);
    }
    text += fmt::format("  {}\n    {}\n", shown, reason);
  }
  // Says that the good paths were not written either, which the refusals alone would leave open.
  // One path reads "that path's uncaptured edit" and two read "those paths' uncaptured edits";
  // with a source the loss is called content on disk.
  if (restorable > 0) {
    const std::string_view whose = restorable == 1 ? "that path's" : "those paths'";
    const std::string loss =
        flags.source ? fmt::format("{} content on disk", whose)
                     : fmt::format("{} uncaptured edit{}", whose, restore_plural(restorable));
    text += fmt::format(
        "\nThe {} restorable path{} {} left alone as well: a partial run would have destroyed {} "
        "while the refusal above still stood, and that is the half nothing can bring back. {}",
        restorable, restore_plural(restorable), restorable == 1 ? "was" : "were", loss,
        restore_recovery(flags));
  }
  return text;
}

// A path's offers and how many of them were chosen, in the order paths first appear among the
// offers.
struct RestorePickSummary {
  std::string path;
  std::size_t offers = 0;
  std::size_t chosen = 0;
};

// Asks about the planned paths' hunks and narrows the plan to the paths with a chosen hunk, each
// write carrying the working text with the chosen hunks returned to the base. A quit is the error.
std::expected<std::vector<RestorePickSummary>, CliError> restore_pick(
    const RestoreLiveDelta& live, std::vector<RestorePlanEntry>& plan, const HunkQuestion& ask) {
  // Keyed by path, so a path named twice is offered for picking once.
  std::set<std::string, codec::PathLess> planned;
  for (const RestorePlanEntry& entry : plan) planned.insert(entry.path);
  const std::vector<HunkOffer> offers = hunk_offers_for_paths(live.delta.rows, planned);
  const HunkChoice discard = pick_offers(offers, ask);
  // Leaves before the plan is changed and before any write, so quitting keeps the disk as it was,
  // even after some hunks were already answered.
  if (discard.quit) return std::unexpected(cli_error(picker_quit_text(kRestoreInvocation)));

  std::vector<RestorePickSummary> summary;
  std::map<std::string, std::size_t, codec::PathLess> summary_at;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    // The map remembers where each path's summary row sits, and a new row is added only when the
    // path is first seen. Offers for a, a, b with only the second chosen give a: 1 of 2 and b: 0
    // of 1, and the plan then keeps a alone.
    auto [at, fresh] = summary_at.emplace(offers[i].path, summary.size());
    if (fresh) summary.push_back({offers[i].path, 0, 0});
    RestorePickSummary& row = summary[at->second];
    ++row.offers;
    // Choices are indexes into `offers`, so that list must keep its order from the questions until
    // the rebuild below.
    if (discard.chosen.contains(i)) ++row.chosen;
  }

  // What stays is the complement of what is discarded: rebuilding from it returns the chosen
  // hunks to the base and keeps the others as they are on disk.
  std::map<std::string, PathDecision, codec::PathLess> decisions;
  for (PathDecision& decision : rebuild_from_choices(offers, complement_choice(offers, discard))) {
    // The pair builds its key first, copying the path, and only then moves the decision that the
    // path belongs to.
    decisions.emplace(decision.path, std::move(decision));
  }
  std::vector<RestorePlanEntry> kept;
  for (RestorePlanEntry& entry : plan) {
    const auto row = summary_at.find(entry.path);
    // A path is dropped when it had no hunk to offer or when none of its hunks was chosen; writing
    // it anyway would discard edits the user had decided to keep.
    if (row == summary_at.end() || summary[row->second].chosen == 0) continue;
    // A deletion has no text to rebuild, so it stays in the plan unchanged once a hunk of its path
    // was chosen.
    if (!entry.is_delete) {
      // Relies on the rebuild giving a decision for each path that had offers; at() throws if one
      // is missing.
      const PathDecision& decision = decisions.at(entry.path);
      if (decision.kind == PathDecision::Kind::kRebuilt) {
        entry.bytes.assign(decision.text.begin(), decision.text.end());
      }
      // Nothing kept of the disk's edits: the base bytes the entry already carries.
    }
    kept.push_back(std::move(entry));
  }
  plan = std::move(kept);
  return summary;
}

// Whether the disk still holds what the hunks were offered over: the picker waits on a person,
// and a file edited meanwhile would otherwise lose that edit to a hunk nobody was shown.
bool restore_disk_unchanged(const fs::path& root, const RestorePlanEntry& entry) {
  const DeltaSide& shown = entry.entry->new_side;
  // One byte more than was shown, so a file that has grown cannot be taken for the same one by
  // being read only up to the old length. Ten bytes shown gives a bound of 11.
  const std::uint64_t bound = shown.bytes.size() + 1;
  const auto now = core::read_control_file(root / entry.path, bound);
  // A failed read counts as changed: without the current content there is no telling whether an
  // edit would be lost.
  if (!now) return false;
  // If no file was there when the hunks were shown, one that has appeared since is a change.
  if (shown.kind == DeltaSide::Kind::kAbsent) return !now->has_value();
  // A side that was neither absent nor readable has no bytes to compare with, so it does not hold
  // up the run.
  if (shown.kind != DeltaSide::Kind::kReadable) return true;
  return now->has_value() && **now == shown.bytes;
}

// What on disk would stop the write or removal of the entry part-way through a run: a parent
// that is a symbolic link or no directory, or a directory standing at the path. Found before the
// first write, so a run that would stop on it writes nothing at all. The reason is the failure the
// write itself would meet: a parent that is no directory cannot be created ("create {parent}"),
// a directory at the path cannot be written or deleted as a file.
std::optional<std::string> restore_way_blocked(const fs::path& root,
                                               const RestorePlanEntry& entry) {
  const fs::path file = root / entry.path;
  const std::string_view verb = entry.is_delete ? "delete" : "write";
  const auto os_text = [](std::errc error) { return std::make_error_code(error).message(); };
  fs::path at = root;
  std::string shown;
  const fs::path relative(entry.path);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    shown += shown.empty() ? part->string() : "/" + part->string();
    // lstat looks at the entry itself. With stat, a link to a directory would look like the
    // directory, and the write would go through it to another place.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // nothing there: it will be made
    const bool last = std::next(part) == relative.end();
    // Only a directory stops the run at the final component; a file or a link standing there does
    // not count as an obstacle here.
    if (last) {
      if (S_ISDIR(st.st_mode)) {
        return fmt::format("{} {}: {}", verb, display_path(file),
                           os_text(std::errc::is_a_directory));
      }
      return std::nullopt;
    }
    // Has to come before the directory test: lstat never reports a link as a directory, so a
    // linked parent would otherwise be described as "not a directory".
    if (S_ISLNK(st.st_mode)) {
      return shown + " is a symbolic link, and nothing is written through one";
    }
    if (!S_ISDIR(st.st_mode)) {
      // For `a/b/c` where `a/b` is a plain file, a write reports that `a/b` cannot be created,
      // while a deletion names the full path `a/b/c`.
      return entry.is_delete ? fmt::format("delete {}: {}", display_path(file),
                                           os_text(std::errc::not_a_directory))
                             : fmt::format("create {}: {}", display_path(file.parent_path()),
                                           os_text(std::errc::not_a_directory));
    }
  }
  return std::nullopt;
}

// One slot for the whole process, set through fail_restore_write_for_testing. While it is empty it
// compares unequal to every path, so ordinary runs pass it by.
std::optional<std::string>& restore_failing_write() {
  static std::optional<std::string> path;
  return path;
}

// A restored file is as private as the content it puts back, and as the path's tier now.
core::TreeFileAccess restore_access(const RestorePlanEntry& entry) {
  // Without a row there is no tier to go by, so the file is readable by its owner alone.
  if (entry.entry == nullptr) return core::TreeFileAccess::kOwnerOnly;
  const DeltaRow& row = *entry.entry;
  core::TreeFileAccess access = core::tree_file_access(row.change.visibility);
  // The tier before a change and the tier of the path it came from count too, when the row has
  // them. Content that was restricted under either does not become more widely readable because
  // the path's present tier is looser.
  for (const auto* other : {&row.from_visibility, &row.change.old_visibility}) {
    if (*other) access = core::stricter_access(access, core::tree_file_access(**other));
  }
  return access;
}

// Carries out one plan entry. The error is a finished sentence part that names the action and the
// path, which restore_stopped_text prints as it is apart from caging control characters.
std::expected<void, std::string> restore_write_entry(const fs::path& root,
                                                     const RestorePlanEntry& entry) {
  if (restore_failing_write() == entry.path) {
    return std::unexpected(
        fmt::format("write {}: No space left on device", display_path(root / entry.path)));
  }
  // Asked again at the write: the way may have changed since the run looked, and the failure
  // then reads as the run's own.
  if (auto blocked = restore_way_blocked(root, entry)) return std::unexpected(std::move(*blocked));
  if (!entry.is_delete) {
    return core::write_tree_file(root, entry.path, entry.bytes, restore_access(entry));
  }
  const auto failure = [&](std::string_view why) {
    return std::unexpected(fmt::format("delete {}: {}", display_path(root / entry.path), why));
  };
  auto gone = core::remove_tree_file(root, entry.path);
  if (!gone) return failure(gone.error());
  // The removal itself did not fail, but the path could not be reached through real directories.
  // Treating that as done would report a deletion that never took place.
  if (*gone == core::TreeRemoval::kNotInTree) {
    return failure(
        "a parent directory is a symbolic link or not a directory, and nothing is removed through "
        "one");
  }
  return {};
}

// Splits the plan around the failed index: entries before it are done, the one at it failed, and
// those after it were not reached. It relies on the run stopping at the first failure and on
// entries being written in plan order.
std::string restore_stopped_text(std::span<const RestorePlanEntry> plan, std::size_t failed,
                                 const std::string& failure, const RestoreFlags& flags) {
  const std::string_view what = flags.source ? "previous disk content" : "uncaptured edit";
  const std::string failed_path = restore_shown(plan[failed].path);
  std::string text =
      fmt::format("varn restore stopped part-way through: {}\n", cage_control_chars(failure));
  if (failed > 0) {
    text +=
        fmt::format("\nALREADY DISCARDED — {} path{} whose {} was destroyed before the failure:\n",
                    failed, restore_plural(failed), what);
    for (std::size_t i = 0; i < failed; ++i) text += fmt::format("  {}\n", plan[i].display());
    text += fmt::format("\n{}\n", restore_recovery(flags));
  } else {
    text += fmt::format(
        "\nNothing was discarded — {} was the first path this run touched, and it failed. Every "
        "named path still holds its {}.\n",
        failed_path, what);
  }
  text += fmt::format("\nNOT WRITTEN — {} failed:\n", failed_path);
  text += fmt::format(
      "  its {} is still on disk, and so is the recorded content it was going to be replaced "
      "with. Fix what the error above names and re-run `varn restore` over the paths you still "
      "want returned.\n",
      what);
  // Cannot wrap below zero, because `failed` is an index into the plan. With five entries and a
  // failure at index 2, two were discarded and 5 - 2 - 1 = 2 were not reached.
  const std::size_t remaining = plan.size() - failed - 1;
  if (remaining > 0) {
    text += fmt::format(
        "\nNOT REACHED — {} path{} the run never got to, each still holding its own {}:\n",
        remaining, restore_plural(remaining), what);
    for (std::size_t i = failed + 1; i < plan.size(); ++i) {
      text += fmt::format("  {}\n", plan[i].display());
    }
  }
  return text;
}

// Reports a run without --source. Refused verdicts ended the run earlier and absent-at-source
// needs a source, so restorable and no-op are the only kinds left to describe. Its past tense
// holds because it is built after every write has succeeded.
std::string restore_base_report(std::span<const RestoreVerdict> verdicts, const std::string& base,
                                const RestoreFlags& flags) {
  std::size_t written = 0;
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind == RestoreVerdict::Kind::kRestorable) ++written;
  }
  const bool dry = flags.dry_run;
  std::string text;
  if (written == 0) {
    text = "varn restore: nothing to discard — no named path holds an uncaptured edit.\n";
  } else {
    text =
        fmt::format("varn restore{}: {} path{} {} to what {} records:\n", dry ? " --dry-run" : "",
                    written, restore_plural(written), dry ? "would be returned" : "returned", base);
    for (const RestoreVerdict& verdict : verdicts) {
      if (verdict.kind != RestoreVerdict::Kind::kRestorable) continue;
      const std::string_view action =
          verdict.absent_on_disk
              ? (dry ? "would put back the file deleted on disk:"
                     : "put back the file deleted on disk:")
              : (dry ? "would discard the uncaptured edit to" : "discarded the uncaptured edit to");
      text += fmt::format("  {} {}\n", action, restore_shown(verdict.path));
    }
  }
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind != RestoreVerdict::Kind::kNoOp) continue;
    text += fmt::format(
        "  no-op: {} holds no uncaptured edit — nothing to discard, and it was not rewritten\n",
        restore_shown(verdict.path));
  }
  if (written > 0) {
    text += dry ? fmt::format(
                      "\nNothing was written and no snapshot was taken. Running this without "
                      "--dry-run DESTROYS those uncaptured edits. {}\n",
                      kRestoreRecoveryBase)
                : fmt::format(
                      "\nThose uncaptured edits are gone. {} Paths you did not name were not "
                      "touched, their own uncaptured edits included.\n",
                      kRestoreRecoveryBase);
  }
  return text;
}

// The planned paths' standing tiers, and what the base recorded for each.
struct RestorePolicyRow {
  PathPolicy standing;
  // Empty when the base's manifest does not list the path, as for a planned deletion; the
  // comparison of tiers is then left out.
  std::optional<codec::Visibility> recorded;
};

// Names the tier the next capture will use, and adds the base's tier only if the two differ, so an
// unchanged tier does not read like a warning.
std::string restore_tier_suffix(const RestorePolicyRow& row, const std::string& base) {
  std::string suffix = fmt::format(
      " — re-sealed {} under today's .varnattributes",
      row.standing.published ? std::string("published") : policy_display(row.standing.visibility));
  if (row.recorded && *row.recorded != row.standing.visibility) {
    suffix += fmt::format(" ({} recorded it {})", base, policy_display(*row.recorded));
  }
  return suffix;
}

// Reports a run with --source. `policy` holds the planned paths only, and a restorable path
// without an entry there is printed without a tier.
std::string restore_source_report(
    std::span<const RestoreVerdict> verdicts,
    const std::map<std::string, RestorePolicyRow, codec::PathLess>& policy, const std::string& base,
    const RestoreFlags& flags) {
  const bool dry = flags.dry_run;
  const std::string prefix = dry ? "varn restore --source --dry-run" : "varn restore --source";
  std::size_t written = 0;
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind == RestoreVerdict::Kind::kRestorable) ++written;
  }
  std::string text;
  if (written == 0) {
    text = fmt::format("{}: nothing to write — no named path differs from what {} records.\n",
                       prefix, base);
  } else {
    text = fmt::format("{}: {} path{} {} from what {} records:\n", prefix, written,
                       restore_plural(written), dry ? "would be written" : "written", base);
    for (const RestoreVerdict& verdict : verdicts) {
      if (verdict.kind != RestoreVerdict::Kind::kRestorable) continue;
      const std::string_view action =
          verdict.absent_on_disk
              ? (dry ? "would create (absent on disk):" : "created (absent on disk):")
              : (dry ? "would overwrite" : "overwrote");
      const auto row = policy.find(verdict.path);
      text +=
          fmt::format("  {} {}{}\n", action, restore_shown(verdict.path),
                      row == policy.end() ? std::string() : restore_tier_suffix(row->second, base));
    }
  }
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind != RestoreVerdict::Kind::kNoOp) continue;
    text += fmt::format("  no-op: {} already holds what {} records — it was not rewritten\n",
                        restore_shown(verdict.path), base);
  }
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind != RestoreVerdict::Kind::kAbsentAtSource) continue;
    const std::string shown = restore_shown(verdict.path);
    // Three outcomes for the same verdict: left alone without the flag, announced in a dry run, or
    // already deleted, since the report is built after the plan has run.
    if (!flags.delete_absent) {
      text += fmt::format(
          "  absent at {}: {} is not recorded there, so nothing was written for it — your local "
          "copy is untouched. Pass --delete-absent to delete it instead.\n",
          base, shown);
    } else if (dry) {
      text += fmt::format(
          "  absent at {}: {} is not recorded there — --delete-absent WOULD DELETE your local "
          "copy.\n",
          base, shown);
    } else {
      text += fmt::format(
          "  absent at {}: {} is not recorded there — deleted your local copy (--delete-absent).\n",
          base, shown);
    }
  }
  if (written > 0) {
    text += fmt::format(
        "\nThe content came from {0}; the SEAL did not. Every path above is re-sealed by your next "
        "capture under the .varnattributes in your working tree RIGHT NOW — never the one {0} "
        "carried — and the tier named on each line is that standing policy's.\n",
        base);
    text += dry ? fmt::format(
                      "Nothing was written and no snapshot was taken. Running this without "
                      "--dry-run REPLACES what those paths hold on disk. {}\n",
                      kRestoreRecoverySource)
                : fmt::format(
                      "What those paths held on disk is gone. {} Your position and your working "
                      "change did not move, and no path you did not name was touched.\n",
                      kRestoreRecoverySource);
  }
  return text;
}

// Counts only paths that had hunks to offer. With a at 1 of 2 and b at 0 of 1, the headline says 1
// of 2 paths and b is listed as left alone.
std::string restore_pick_report(std::span<const RestorePickSummary> summary,
                                const std::string& base, const RestoreFlags& flags) {
  std::size_t touched = 0;
  for (const RestorePickSummary& row : summary) {
    if (row.chosen > 0) ++touched;
  }
  std::string text = fmt::format(
      "varn restore -p: discarded selected hunks at {} of {} path{}, returning them to their "
      "content at {}\n",
      touched, summary.size(), restore_plural(summary.size()), base);
  for (const RestorePickSummary& row : summary) {
    const std::string shown = restore_shown(row.path);
    text += row.chosen > 0
                ? fmt::format("  {}   {} of {} hunk{} discarded\n", shown, row.chosen, row.offers,
                              restore_plural(row.offers))
                : fmt::format("  {}   left alone (no hunk chosen of {})\n", shown, row.offers);
  }
  // Nothing was discarded if no hunk was chosen, so the warning about lost edits would have no
  // subject.
  if (touched > 0) text += fmt::format("\n{}\n", restore_recovery(flags));
  return text;
}

}  // namespace

// The order of the steps is what keeps a refused run harmless: choose the base, compare, classify,
// refuse, plan, ask, look for obstacles, and only then write. Anything that can say no belongs
// before the write loop, because a failure inside it leaves earlier paths already replaced.
std::expected<std::string, CliError> restore_paths(Workspace& workspace,
                                                   std::span<const std::string> paths,
                                                   const RestoreFlags& flags,
                                                   const std::optional<HunkQuestion>& picker) {
  codec::Oid base;
  if (flags.source) {
    auto selected = resolve_selector(workspace, *flags.source);
    if (!selected) return std::unexpected(std::move(selected.error()));
    base = *selected;
  } else {
    const std::optional<codec::Oid> working = working_version(workspace);
    if (!working) return std::unexpected(cli_error("nothing to restore to (no changes recorded)"));
    base = *working;
  }
  const std::string base_label = short_version(base);

  auto live = restore_live_delta(workspace, base);
  if (!live) return std::unexpected(std::move(live.error()));
  const std::vector<RestoreVerdict> verdicts = restore_classify(*live, paths, flags);

  // All or nothing: the first refused verdict ends the run, and the text then covers all the
  // refused paths at once.
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.refused()) {
      return std::unexpected(cli_error(restore_refusal_text(workspace, verdicts, base, flags)));
    }
  }

  std::vector<RestorePlanEntry> plan;
  for (const RestoreVerdict& verdict : verdicts) {
    if (verdict.kind == RestoreVerdict::Kind::kRestorable) {
      // The base bytes are copied into the plan, so replacing them with a picked text leaves the
      // row intact for the later disk check and access choice.
      plan.push_back({false, verdict.path, verdict.entry, verdict.entry->old_side.bytes});
    } else if (verdict.kind == RestoreVerdict::Kind::kAbsentAtSource && flags.delete_absent) {
      plan.push_back({true, verdict.path, verdict.entry, {}});
    }
  }

  std::optional<std::vector<RestorePickSummary>> summary;
  if (picker) {
    auto picked = restore_pick(*live, plan, *picker);
    if (!picked) return std::unexpected(std::move(picked.error()));
    summary = std::move(*picked);
    // Runs over the narrowed plan, so an edit made meanwhile to a path with no chosen hunk does
    // not stop the run; that path will not be written.
    for (const RestorePlanEntry& entry : plan) {
      if (!restore_disk_unchanged(workspace.root, entry)) {
        return std::unexpected(cli_error(fmt::format(
            "varn restore wrote nothing: {} changed on disk while its hunks were being chosen, "
            "and writing now would discard that change unseen. Re-run `varn restore -p`.",
            restore_shown(entry.path))));
      }
    }
  }

  // Obstacles are gathered over the whole plan before reporting, so the user can clear all of them
  // before running again. A dry run makes this check as well and can fail on it.
  std::string blocked;
  std::size_t blocked_count = 0;
  for (const RestorePlanEntry& entry : plan) {
    if (const auto why = restore_way_blocked(workspace.root, entry)) {
      ++blocked_count;
      blocked += fmt::format("\n  {} — {}", restore_shown(entry.path), cage_control_chars(*why));
    }
  }
  if (blocked_count > 0) {
    return std::unexpected(cli_error(fmt::format(
        "varn restore wrote nothing: {} of the {} path{} it would write {} blocked on disk:{}\n"
        "Move what stands in the way and re-run.",
        blocked_count, plan.size(), restore_plural(plan.size()), blocked_count == 1 ? "is" : "are",
        blocked)));
  }

  if (!flags.dry_run) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Stops at the first failure and does not roll back, since the content already replaced was
      // not kept anywhere by this run.
      if (auto done = restore_write_entry(workspace.root, plan[i]); !done) {
        return std::unexpected(cli_error(restore_stopped_text(plan, i, done.error(), flags)));
      }
    }
  }

  // Tested before the source, so picking hunks gives the hunk report even when --source was named
  // too.
  if (summary) return restore_pick_report(*summary, base_label, flags);
  if (!flags.source) return restore_base_report(verdicts, base_label, flags);

  // After the writes, so a restored `.varnattributes` already decides the tiers it names.
  std::vector<std::string> planned;
  for (const RestorePlanEntry& entry : plan) planned.push_back(entry.path);
  const std::vector<PathPolicy> standing = path_policy_in_tree(workspace, planned);
  std::map<std::string, RestorePolicyRow, codec::PathLess> policy;
  // The policies are matched to paths by index, so `planned` must stay in the order in which it
  // was handed to path_policy_in_tree.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    RestorePolicyRow row{standing[i], std::nullopt};
    if (const auto recorded = live->base_manifest.find(planned[i]);
        recorded != live->base_manifest.end()) {
      row.recorded = recorded->second.visibility;
    }
    policy.emplace(planned[i], std::move(row));
  }
  return restore_source_report(verdicts, policy, base_label, flags);
}

// Makes the write or deletion of exactly this path fail as if the disk were full; an empty value
// switches that off. The path has to be spelled as the plan spells it, with slashes and no `.`
// components, and the setting lasts until it is changed.
void fail_restore_write_for_testing(std::optional<std::string> path) {
  restore_failing_write() = std::move(path);
}

namespace verbs {

// Flags that contradict each other are turned down first, then the terminal is checked, and only
// then is the repository opened, so a mistake on the command line is reported without touching the
// workspace.
VerbResult run_restore(const VerbArgs& args) {
  const std::vector<std::string> words = args.positionals();
  if (words.empty()) return std::unexpected(cli_error(std::string(kRestoreUsage)));
  const bool patch = args.has_flag("-p") || args.has_flag("--patch");
  RestoreFlags flags;
  flags.dry_run = args.has_flag("--dry-run");
  flags.delete_absent = args.has_flag("--delete-absent");
  if (patch && flags.dry_run) {
    return std::unexpected(cli_error(
        "`-p` and `--dry-run` do not go together: `-p` already shows you each hunk and asks "
        "before anything is written, and a dry run would ask you the whole set of questions to "
        "then write nothing — the answers are not kept, so the run you were shown is not the run "
        "you would get. Use one or the other."));
  }
  // Asked before the value of --source is checked, so leaving the flag out altogether gets this
  // explanation.
  if (flags.delete_absent && args.flag_value("--source").is_absent()) {
    return std::unexpected(cli_error(
        "`--delete-absent` needs `--source <selector>`: it deletes a named path's local copy "
        "when the SOURCE change does not record it, and without a source the base is the change "
        "your working tree already mirrors — a path that base does not record is an uncaptured "
        "file, which `varn restore` refuses to delete for you. Use `rm`, which says what it is "
        "doing."));
  }
  auto source = args.checked_flag_value("--source");
  if (!source) return std::unexpected(std::move(source.error()));
  flags.source = std::move(*source);

  std::optional<HunkQuestion> picker;
  if (patch) {
    auto question =
        require_interactive_terminal(kRestoreInvocation, kRestoreQuestion, kRestoreAlternative);
    if (!question) return std::unexpected(std::move(question.error()));
    // The question is moved into the closure, which lives in `picker` until restore_paths has
    // returned, so it is still there for each hunk that is asked about.
    picker = [asked = std::move(*question)](const HunkOffer& offer, std::size_t position,
                                            std::size_t total) {
      return read_hunk_key(asked, offer, position, total);
    };
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = restore_paths(*workspace, words, flags, picker);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace verbs

}  // namespace varn::cli
