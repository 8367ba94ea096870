// `varn gc [--dir <relay-dir>] [--dry-run|-n] [--pack]`: prunes loose objects no change
// references and sweeps the leftovers of interrupted writes; `--pack` also consolidates each
// bucket into one pack and reports the store before and after. Human output only.

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/hour_rule.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-cli/verbs/resolve/merge_tool.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-net/relay_dir_lock.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/pipeline/scratch_tree.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/tree_staging_sweep.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

using core::GcReport;
using core::StoreCensus;
using core::SweepResult;

// Joins the rounded size and the exact byte count, so a rounded figure never stands alone in a
// report. The prune, sweep and packed-garbage lines all go through here; the census lines build
// the same pair themselves because their punctuation differs.
std::string sized(const SweepResult& r) {
  return fmt::format("{} ({} bytes)", human_size(r.bytes), r.bytes);
}

// The prune lines (with the dry run's hint) and the sweep line, each only when it found
// something.
std::string prune_and_sweep_lines(const GcReport& report, bool dry_run) {
  // Stays empty when both counts are zero, so callers can append the result without testing it.
  // The rerun hint hangs on the prune count alone: a dry run that found only interrupted writes
  // prints the sweep line and no hint.
  std::string text;
  if (report.pruned.count > 0) {
    if (dry_run) {
      text += fmt::format("would prune {} object(s), freeing {}\n", report.pruned.count,
                          sized(report.pruned));
      text += "  run `varn gc` (without --dry-run) to delete them\n";
    } else {
      text +=
          fmt::format("pruned {} object(s), freed {}\n", report.pruned.count, sized(report.pruned));
    }
  }
  if (report.swept.count > 0) {
    text += fmt::format("{} {} interrupted write(s), {}\n", dry_run ? "would sweep" : "swept",
                        report.swept.count, sized(report.swept));
  }
  return text;
}

// For runs without `--pack` only, and empty when there is nothing to tell. A packing run gives the
// same count through `pack_lines` as dropped, so callers choose one or the other; printing both
// would tell the user that the same objects were collected and not collected.
std::string packed_garbage_note(const GcReport& report) {
  if (report.packed_garbage.count == 0) return {};
  return fmt::format(
      "  {} packed object(s), {}, are unreferenced and NOT collected here — a pack is rewritten, "
      "not deleted. Run `varn gc --pack`\n",
      report.packed_garbage.count, sized(report.packed_garbage));
}

std::string pack_lines(const GcReport& report, bool dry_run) {
  // Zero buckets means that no pack was rewritten. Packed garbage disappears only by being left
  // out of a rewrite, so the drop line further down is reached only when at least one bucket was.
  if (report.buckets == 0)
    return "nothing to pack — every object is already in its bucket's pack\n";
  std::string text =
      fmt::format("{} {} loose object(s) into {} bucket(s)\n", dry_run ? "would pack" : "packed",
                  report.loose_packed, report.buckets);
  if (report.packed_garbage.count > 0) {
    text += fmt::format(
        "  {} {} packed object(s) no change references, {} — a rewritten bucket does not carry "
        "them forward\n",
        dry_run ? "would drop" : "dropped", report.packed_garbage.count,
        sized(report.packed_garbage));
  }
  return text;
}

// `share` is signed: positive when the packs add bytes, negative when the rewrite came out smaller
// than the packs it replaced. Zero counts as positive and prints as +0, and the sign also picks
// which of the two explanations follows.
std::string share_line(std::int64_t share) {
  const char sign = share >= 0 ? '+' : '-';
  // Negating the lowest 64-bit value directly would overflow, so one is added before the negation
  // and given back after the cast. For -5: -(-5 + 1) is 4, plus 1 is 5. For the minimum, -2^63,
  // the negation gives 2^63 - 1 and the unsigned addition reaches 2^63, which fits in the unsigned
  // type.
  const std::uint64_t magnitude =
      share >= 0 ? static_cast<std::uint64_t>(share) : static_cast<std::uint64_t>(-(share + 1)) + 1;
  const char* reason =
      share >= 0 ? "header and table, and there is nothing else it can be"
                 : "smaller only because the rewrite carried fewer entries forward than the packs "
                   "it replaced held — table bytes following dropped garbage out, not a body "
                   "compressed";
  return fmt::format(
      "  ⚠ packing's own share of that is {}{} ({}{} bytes), all of it pack {}: a packed object "
      "is byte-identical to the loose file it replaced, so consolidating one frees no bytes at "
      "all (ADR 0083 forbids the groupings that would compress). Any fall above is what the "
      "collection took — pruned loose files, and spans the repack did not carry forward. What "
      "packing buys is one file and one open per bucket instead of one per object.\n",
      sign, human_size(magnitude), sign, magnitude, reason);
}

// The label brings its own padding: the caller passes "after: " with a trailing space so that its
// figures line up under those of "before:".
std::string census_line(std::string_view label, const StoreCensus& census) {
  return fmt::format("  {} {} object(s), {} ({} bytes)\n", label, census.objects,
                     human_size(census.bytes), census.bytes);
}

// The before line, the after line when a second census was taken, and the share line when a
// bucket was rewritten.
std::string census_lines(const GcReport& report, const StoreCensus& before,
                         const std::optional<StoreCensus>& after) {
  std::string text = census_line("before:", before);
  if (after) text += census_line("after: ", *after);
  if (report.buckets > 0) text += share_line(report.share);
  return text;
}

// The store's collection, then the staging files killed writers of the working tree left and the
// scratch directories of merge tool and pipeline runs killed outright: they are interrupted writes
// too, and counted with the store's.
std::expected<GcReport, CliError> gc_collect_here(Workspace& workspace, bool dry_run, bool pack) {
  // The store's report is the base, and every later sweep adds its count and bytes to `swept`, so
  // callers see one figure for all interrupted writes. Each step returns its error at once: when a
  // later sweep fails, the earlier steps have already run and their counts are not reported.
  auto report = core::gc_collect(workspace.engine, workspace.store_dir, dry_run, pack);
  if (!report) return std::unexpected(cli_error_from_codec(report.error()));
  auto tree = sweep_tree_staging_files(workspace, dry_run);
  if (!tree) return std::unexpected(cli_error(std::move(tree.error())));
  report->swept.count += tree->count;
  report->swept.bytes += tree->bytes;
  // The braces form a list of function pointers, which compiles only while both sweeps share one
  // signature. A further scratch sweep of the same shape can join the list and is then counted
  // with no other change.
  for (const auto& sweep : {sweep_merge_tool_scratch, sweep_pipeline_scratch}) {
    auto scratch = sweep(workspace.store_dir, dry_run);
    if (!scratch) return std::unexpected(cli_error(std::move(scratch.error())));
    report->swept.count += scratch->count;
    report->swept.bytes += scratch->bytes;
  }
  return std::move(*report);
}

// Refuses to run from a lane before the store is touched, then collects with packing off. The text
// takes one of two forms, and the note on packed garbage is added after either, since this run
// counts unreferenced packed objects but leaves them in place.
VerbResult gc_plain(Workspace& workspace, bool dry_run) {
  if (auto refused = refuse_in_lane(workspace, "`varn gc`")) return std::unexpected(*refused);
  auto report = gc_collect_here(workspace, dry_run, false);
  if (!report) return std::unexpected(std::move(report.error()));
  std::string text;
  // Both counts must be zero for this message. `swept` already includes the working tree and
  // scratch leftovers, so a single stale scratch directory is enough to switch to the itemised
  // lines, and the hour-rule line is then left out.
  if (report->pruned.count == 0 && report->swept.count == 0) {
    text = "nothing to prune — every stored object is referenced by a change\n";
    text += hour_rule_line(report->kept_by_hour_rule);
  } else {
    text = prune_and_sweep_lines(*report, dry_run);
  }
  text += packed_garbage_note(*report);
  return text_outcome(std::move(text));
}

VerbResult gc_pack(Workspace& workspace, bool dry_run) {
  if (auto refused = refuse_in_lane(workspace, "`varn gc --pack`")) {
    return std::unexpected(*refused);
  }
  // Taken ahead of the collection because it is the "before" figure; after `gc_collect_here` it
  // would describe a store that is already pruned and packed.
  auto before = core::open_store_summary(workspace.engine, workspace.store_dir);
  if (!before) return std::unexpected(cli_error_from_codec(before.error()));
  auto report = gc_collect_here(workspace, dry_run, true);
  if (!report) return std::unexpected(std::move(report.error()));
  std::string text = prune_and_sweep_lines(*report, dry_run);
  text += pack_lines(*report, dry_run);
  // A dry run writes nothing, so a second census would only repeat the first. Passing no value
  // makes `census_lines` leave out the "after" line, while the share line still appears if a
  // bucket would be rewritten.
  if (dry_run) {
    text += census_lines(*report, *before, std::nullopt);
    text += "  run `varn gc --pack` (without --dry-run) to write the packs\n";
  } else {
    // By now the collection has finished, so an error from this census does not mean that the
    // store is unchanged.
    auto after = core::open_store_summary(workspace.engine, workspace.store_dir);
    if (!after) return std::unexpected(cli_error_from_codec(after.error()));
    text += census_lines(*report, *before, *after);
  }
  return text_outcome(std::move(text));
}

// The order matters: confirm that the directory is a relay store, take its lock, load the store,
// count, collect, count again. Checking the marker first means that a mistyped directory gets an
// explanation before any lock is tried there.
VerbResult gc_relay(const std::string& dir, bool dry_run, bool pack) {
  if (!net::is_relay_dir(dir)) {
    return std::unexpected(cli_error(
        fmt::format("{} is not a relay store (no `role` marker).\n  For a working repo run `varn "
                    "gc` from inside it, with no --dir.",
                    cage_control_chars(dir))));
  }
  // A collection takes the relay's own lock for its whole run: beside a running relay it could
  // pack or prune objects that relay indexed as loose, and no relay may start while it runs.
  std::optional<net::RelayDirLock> held;
  // A dry run skips the lock, which is why it can count beside a running relay. `try_take` has
  // three outcomes: an error, an empty value when another process holds the lock, and the lock
  // itself; only the last goes on.
  if (!dry_run) {
    auto lock = net::RelayDirLock::try_take(dir);
    if (!lock) return std::unexpected(cli_error(net::net_error_display(lock.error())));
    if (!*lock) {
      return std::unexpected(cli_error(fmt::format(
          "{} is served by a running relay — stop it before collecting (a collection beside it "
          "could drop objects that relay still indexes); `--dry-run` only counts and may run "
          "beside it",
          cage_control_chars(dir))));
    }
    // Moved to the variable declared outside this block because `lock` ends here, while the lock
    // has to last until the function returns.
    held = std::move(*lock);
  }
  // Loaded only after the lock is held, so a real run works from a state that no relay can change
  // between the load and the collection.
  auto store = net::load_relay_store(dir);
  if (!store) return std::unexpected(cli_error(net::net_error_display(store.error())));
  std::optional<StoreCensus> before;
  if (pack) {
    auto census = store->relay_store_summary();
    if (!census) return std::unexpected(cli_error(net::net_error_display(census.error())));
    before = *census;
  }
  auto report = store->relay_gc(dry_run, pack);
  if (!report) return std::unexpected(cli_error(net::net_error_display(report.error())));
  std::optional<StoreCensus> after;
  if (pack && !dry_run) {
    auto census = store->relay_store_summary();
    if (!census) return std::unexpected(cli_error(net::net_error_display(census.error())));
    after = *census;
  }

  // The mailbox sweep is counted apart from the store's, and it alone is enough to make the run
  // count as having found something.
  const bool found =
      report->pruned.count > 0 || report->swept.count + report->mailbox_swept.count > 0;
  std::string text;
  if (pack || found) {
    if (pack) {
      text += pack_lines(*report, dry_run);
      // `before` is filled whenever `pack` is set, so this dereference holds only inside this
      // branch. `after` is passed as it is and stays empty on a dry run.
      text += census_lines(*report, *before, after);
    }
    text += prune_and_sweep_lines(*report, dry_run);
    if (report->mailbox_swept.count > 0) {
      text += fmt::format("{} {} interrupted write(s) in the grant mailbox, {}\n",
                          dry_run ? "would sweep" : "swept", report->mailbox_swept.count,
                          sized(report->mailbox_swept));
    }
  } else {
    text +=
        "nothing to collect — every stored object is referenced by a change, and no torn writes "
        "remain\n"
        "  a relay's store only grows: it never forgets a change, so nothing reachable can be "
        "reclaimed (#817)\n";
    text += hour_rule_line(report->kept_by_hour_rule);
  }
  if (!pack) text += packed_garbage_note(*report);
  if (pack || found) {
    // Adds up deleted files only: 100 bytes pruned, 20 swept and 5 from the mailbox give 125.
    // Spans dropped from rewritten packs and packing's own share are reported in their own lines
    // and do not enter this sum.
    const std::uint64_t total =
        report->pruned.bytes + report->swept.bytes + report->mailbox_swept.bytes;
    text += fmt::format("  total reclaimed: {}\n", human_size(total));
  }
  return text_outcome(std::move(text));
}

}  // namespace

// `checked_flag_value` answers in two layers: the outer one fails on a bad flag, the inner one is
// empty when `--dir` was not given. With a directory the relay form runs without opening a
// repository, so it works from any place; the other two forms need the one around the current
// directory.
VerbResult run_gc(const VerbArgs& args) {
  auto dir = args.checked_flag_value("--dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  const bool dry_run = args.has_flag("--dry-run") || args.has_flag("-n");
  const bool pack = args.has_flag("--pack");
  if (*dir) return gc_relay(**dir, dry_run, pack);
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return pack ? gc_pack(*workspace, dry_run) : gc_plain(*workspace, dry_run);
}

}  // namespace varn::cli::verbs
