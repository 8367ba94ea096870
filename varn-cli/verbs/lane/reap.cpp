// `varn lane rm <id-or-name> [--reap-others] [--deregister]` and
// `varn lane gc [--stale-hours <h>] [--reap-others]`.

#include "varn-cli/verbs/lane/reap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

namespace fs = std::filesystem;

// One day, 24 * 3'600 seconds, used when `--stale-hours` is not given.
constexpr std::uint64_t kReapDefaultThresholdSecs = 86'400;
constexpr std::uint64_t kReapSecsPerHour = 3'600;

// One lane reaped by the sweep: the directory marker-last, then the entry.
SweepVerdict reap_swept_lane(const Workspace& workspace, const core::LaneRecord& lane,
                             std::string reason) {
  // The directory has to go before the entry. If its removal fails, the entry stays registered and
  // a later `lane rm` or sweep can still find the lane and finish the job.
  if (auto reaped = reap_lane_dir(workspace, lane, "`varn lane gc`"); !reaped) {
    return {SweepVerdict::Kind::kFailed, std::move(reaped.error().message)};
  }
  if (auto dropped = drop_lane_entry(workspace, lane); !dropped) {
    return {SweepVerdict::Kind::kFailed, std::move(dropped.error().message)};
  }
  return {SweepVerdict::Kind::kReaped, std::move(reason)};
}

// Decides in a fixed order: a name keeps the lane, then a missing reason keeps it, and only then
// does ownership matter. A stale lane of another session is therefore kept with a hint at
// `--reap-others`, while the same lane under that flag is reaped.
SweepVerdict sweep_one_lane(const Workspace& workspace, const core::LaneRecord& lane,
                            std::uint64_t threshold_secs, bool reap_others) {
  // Tested ahead of any reason, so a named lane is kept even after it landed.
  if (lane.name) return {SweepVerdict::Kind::kKept, "named — persists until `varn lane rm`"};
  const LaneOwnership ownership = lane_owned_by_session(workspace, lane.id);
  const bool mine = ownership.kind == LaneOwnership::Kind::kMine;
  // A spawn that ended before it made its lane's folder left a name and nothing else: it is
  // never live, whatever its heartbeat says, and no later spawn finishes it. Whose it is still
  // decides who sweeps it.
  std::optional<std::string> reason =
      lane_never_made(workspace, lane)
          ? std::optional<std::string>("its spawn ended before it made the lane's directory")
          : sweep_reason(lane, workspace.recorded_now, threshold_secs);
  // `reap_others` is not consulted here: the flag widens whose lanes are swept, not which lanes
  // count as finished, so a live lane of another session survives it.
  if (!reason) {
    if (mine) return {SweepVerdict::Kind::kKept, "live, yours"};
    return {SweepVerdict::Kind::kKept, fmt::format("live — {}", ownership_text(ownership))};
  }
  if (mine) return reap_swept_lane(workspace, lane, std::move(*reason));
  // Reached for whatever is not `kMine`, which includes lanes with no recorded owner. The
  // ownership text goes into the verdict so the report shows whose lane was taken.
  if (reap_others) {
    return reap_swept_lane(
        workspace, lane,
        fmt::format("{}; {} — swept under `--reap-others`", *reason, ownership_text(ownership)));
  }
  return {SweepVerdict::Kind::kKept,
          fmt::format("{}, but {} — `varn lane gc --reap-others` sweeps it anyway", *reason,
                      ownership_text(ownership))};
}

// The one word a leaf names its lane by, after the sub-verb word itself.
std::vector<std::string> reap_leaf_words(const VerbArgs& leaf_args, std::string_view sub_verb) {
  // Just the first matching word is dropped, so `rm rm` still leaves `rm` as the lane to look up.
  std::vector<std::string> words = leaf_args.positionals();
  if (!words.empty() && words.front() == sub_verb) words.erase(words.begin());
  return words;
}

}  // namespace

// Parses first and multiplies second, with the overflow test in between. "+2" gives 7'200, a
// missing value gives the default day, and an empty string is refused rather than treated as
// missing.
std::expected<std::uint64_t, CliError> stale_threshold_secs(std::optional<std::string_view> hours) {
  if (!hours) return kReapDefaultThresholdSecs;
  const std::optional<std::uint64_t> parsed = codec::parse_plus_decimal_u64(*hours);
  if (!parsed) {
    return std::unexpected(cli_error(fmt::format("--stale-hours: not a number: {}", *hours)));
  }
  // A threshold past what seconds can count keeps every lane, as the hours asked; wrapping
  // around would sweep lanes that are hardly stale.
  if (*parsed > std::numeric_limits<std::uint64_t>::max() / kReapSecsPerHour) {
    // The largest count that still fits is 5'124'095'576'030'431 hours; one more lands here. No
    // age can be strictly greater than the maximum, so `sweep_reason` finds no lane stale by its
    // heartbeat under this threshold.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *parsed * kReapSecsPerHour;
}

std::optional<std::string> sweep_reason(const core::LaneRecord& lane, std::uint64_t now,
                                        std::uint64_t threshold_secs) {
  // Landing is enough by itself, so it is tested before the heartbeat: a landed lane may go even
  // when its beat is fresh or could not be read.
  if (lane.landed) return "landed";
  // A lane whose age cannot be told is not known to be abandoned; its next open writes a beat.
  if (lane.heartbeat_unread && lane.heartbeat == 0) return std::nullopt;
  // A heartbeat ahead of `now` counts as age 0. The values are unsigned, so subtracting 5000 from
  // 1000 would wrap to a huge age and make a live lane look stale.
  const std::uint64_t age = now > lane.heartbeat ? now - lane.heartbeat : 0;
  // The comparison is strict: with a threshold of 10, an age of 10 is kept and 11 is swept. A
  // threshold of 0 still keeps a lane whose beat equals `now`.
  if (age > threshold_secs) return "stale heartbeat, never landed";
  return std::nullopt;
}

std::expected<void, CliError> drop_lane_entry(const Workspace& workspace,
                                              const core::LaneRecord& lane) {
  if (auto removed = core::remove_lane_entry(workspace.layout, lane.id); !removed) {
    return std::unexpected(
        cli_error(fmt::format("remove lane entry: {}", removed.error().message())));
  }
  return {};
}

// Unlike the sweep, this consults neither `sweep_reason` nor the lane's name: the caller picked
// the lane, so a live or named one is not held back here. `reap_others` is passed on to the
// lookup.
std::expected<core::LaneRecord, CliError> remove_lane(const Workspace& workspace,
                                                      std::string_view id_or_name,
                                                      bool reap_others) {
  auto lane = resolve_lane_for_action(workspace, kLaneRmAction, id_or_name, reap_others);
  if (!lane) return std::unexpected(std::move(lane.error()));
  // Returning here leaves the entry in place, which is what makes running the command again
  // possible after a failure.
  if (auto reaped = reap_lane_dir(workspace, *lane, "`varn lane rm`"); !reaped) {
    return std::unexpected(std::move(reaped.error()));
  }
  if (auto dropped = drop_lane_entry(workspace, *lane); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  // The record is handed back because the entry is gone by now, and the caller still needs the id
  // and path for its message.
  return std::move(*lane);
}

std::expected<core::LaneRecord, CliError> deregister_lane(const Workspace& workspace,
                                                          std::string_view id_or_name,
                                                          bool reap_others) {
  auto lane = resolve_lane_for_action(workspace, kLaneDeregisterAction, id_or_name, reap_others);
  if (!lane) return std::unexpected(std::move(lane.error()));
  // Dropping the entry of a directory that still is this lane would leave it on disk with nothing
  // in the registry to reap it by. The entry may go alone only once the directory is missing or no
  // longer matches the lane.
  if (dir_is_lane(workspace, *lane)) {
    return std::unexpected(cli_error(fmt::format(
        "{} is still lane '{}' (its lane-id matches) — refusing to drop only its registry entry, "
        "which is what lets a retried reap finish. Run `varn lane rm {}` instead; if it fails on a "
        "held path, re-run it once the holder is gone.",
        cage_control_chars(display_path(lane->path)), lane->id, lane->id)));
  }
  if (auto dropped = drop_lane_entry(workspace, *lane); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  return std::move(*lane);
}

std::expected<std::vector<SweptLane>, CliError> sweep_lanes(const Workspace& workspace,
                                                            std::uint64_t threshold_secs,
                                                            bool reap_others) {
  // The refusal comes before the registry is read, so a sweep started inside a lane changes
  // nothing.
  if (auto refused = refuse_in_lane(workspace, "`varn lane gc`")) {
    return std::unexpected(std::move(*refused));
  }
  std::vector<SweptLane> swept;
  for (core::LaneRecord& lane : core::load_lane_registry(workspace.layout)) {
    // Failures come back as a `kFailed` verdict instead of an error, so the loop carries on with
    // the next lane. The verdict must be taken before the record is moved into the result below.
    SweepVerdict verdict = sweep_one_lane(workspace, lane, threshold_secs, reap_others);
    swept.push_back({std::move(lane), std::move(verdict)});
  }
  // An entry whose spawn ended before it said where the lane would be was never a lane: nothing
  // of anyone's is in it and no verb can name it, so whoever sweeps takes it.
  for (const std::string& id : core::unregistered_lane_remains(workspace.layout)) {
    // There is no registry record to load for these remains, so one is made up with just the id,
    // which is what sorting and the report need.
    core::LaneRecord lane;
    lane.id = id;
    // Starts out as reaped and is replaced if the removal fails. Remains that are no longer
    // remains are skipped altogether and get no line in the report.
    SweepVerdict verdict{SweepVerdict::Kind::kReaped,
                         "its spawn ended before it registered the lane"};
    if (auto removed = core::remove_unregistered_lane_remains(workspace.layout, id); !removed) {
      // Judged again just before: one that has become something else meanwhile is no remains.
      if (removed.error() == std::errc::operation_not_permitted) continue;
      verdict = {SweepVerdict::Kind::kFailed,
                 fmt::format("remove lane entry: {}", removed.error().message())};
    }
    swept.push_back({std::move(lane), std::move(verdict)});
  }
  // Lanes and remains were appended as two separate runs; sorting by id merges them into one list
  // for the report.
  std::ranges::stable_sort(swept, {}, [](const SweptLane& one) { return one.lane.id; });
  return swept;
}

std::string sweep_report_text(std::span<const SweptLane> swept, std::string_view session) {
  if (swept.empty()) return "no lanes to sweep\n";
  std::string text;
  for (const SweptLane& one : swept) {
    switch (one.verdict.kind) {
      case SweepVerdict::Kind::kReaped:
        // The id is padded to 16 columns so the texts line up; a longer id is not cut and just
        // pushes its text to the right.
        text += fmt::format("reaped {:<16} ({})\n", one.lane.id, one.verdict.text);
        break;
      case SweepVerdict::Kind::kKept:
        text += fmt::format("kept   {:<16} ({})\n", one.lane.id, one.verdict.text);
        break;
      case SweepVerdict::Kind::kFailed:
        text += fmt::format("FAILED {:<16} — {}\n", one.lane.id, one.verdict.text);
        break;
    }
  }
  // Naming the session lets the reader compare it with the owners in the lines above. The empty
  // report returns earlier and does not carry this line.
  text += fmt::format("\n(this session: '{}')\n", cage_control_chars(session));
  return text;
}

VerbResult lane_rm(const Workspace& workspace, std::string_view id_or_name, bool reap_others,
                   bool deregister) {
  // The two paths differ in what happens to the directory: deregistering leaves it alone, while
  // the path below deletes it along with any unsigned work.
  if (deregister) {
    auto dropped = deregister_lane(workspace, id_or_name, reap_others);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return text_outcome(fmt::format(
        "dropped lane '{}' from the registry — its directory ({}) was left as it is, and no lane "
        "sweep will reap it now\n",
        dropped->id, cage_control_chars(display_path(dropped->path))));
  }
  auto removed = remove_lane(workspace, id_or_name, reap_others);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return text_outcome(fmt::format(
      "reaped lane '{}' ({}) — unsigned WIP died with the directory; signed changes stay in the "
      "store\n",
      removed->id, cage_control_chars(display_path(removed->path))));
}

// A lane that could not be reaped shows up as a FAILED line in a successful outcome; the verb
// returns an error only when `sweep_lanes` itself refuses.
VerbResult lane_gc(const Workspace& workspace, std::uint64_t threshold_secs, bool reap_others) {
  auto swept = sweep_lanes(workspace, threshold_secs, reap_others);
  if (!swept) return std::unexpected(std::move(swept.error()));
  return text_outcome(sweep_report_text(*swept, session_id()));
}

VerbResult lane_rm_verb(const VerbArgs& leaf_args) {
  const std::vector<std::string> words = reap_leaf_words(leaf_args, "rm");
  if (words.empty()) return std::unexpected(cli_error("usage: varn lane rm <id-or-name>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return lane_rm(*workspace, words.front(), leaf_args.has_flag("--reap-others"),
                 leaf_args.has_flag("--deregister"));
}

VerbResult lane_gc_verb(const VerbArgs& leaf_args) {
  // Two layers come back: an error if the flag is misused, else an optional that is empty when the
  // flag is absent and then selects the default threshold. Both checks run before the repository
  // is opened.
  auto hours = leaf_args.checked_flag_value("--stale-hours");
  if (!hours) return std::unexpected(std::move(hours.error()));
  auto threshold = stale_threshold_secs(*hours);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return lane_gc(*workspace, *threshold, leaf_args.has_flag("--reap-others"));
}

}  // namespace varn::cli::verbs
