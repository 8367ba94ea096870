/*
 * Measures registered lanes and prints them. Registry records go in, each lane's directory is
 * compared with its recorded version to give a LaneState, and that state is joined with a PR
 * number and ownership into a LanePeek. lane_row then turns a peek and a clock reading into a
 * LaneRow, which the human, porcelain and JSON renderers format. States, records and peeks are
 * matched by index, so their order must not change between steps. A lane that cannot be measured
 * still gets its row, with its dirt left as unreadable.
 */
#include "varn-cli/verbs/lane/lane_listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <span>
#include <utility>

#include "varn-cli/json.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/position_services.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/settings/ledger.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/text/view_patterns.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

namespace fs = std::filesystem;

// Copies the workspace's layout and redirects only the position directory to the lane's own
// `.varn`, so every other path stays the one the workspace uses.
core::StoreLayout lane_listing_layout(const Workspace& workspace, const core::LaneRecord& record) {
  core::StoreLayout layout = workspace.layout;
  layout.position_dir = record.path / ".varn";
  return layout;
}

// What the lane shows against its own recorded version, judged with the lane's own hold: a path
// its hold cannot read is withheld from its disk, not deleted there.
LaneState lane_listing_state(const Workspace& workspace, const core::LaneRecord& record,
                             core::Engine& engine) {
  const core::StoreLayout layout = lane_listing_layout(workspace, record);
  // Starts out as unreadable. Each early return below therefore reports the lane as unreadable
  // while keeping the tip and change key found so far.
  LaneState state;
  state.tip = core::load_tip(layout);
  std::optional<codec::Oid> version = core::load_working(layout);
  // A lane with no working version is judged against its tip. With neither, the change key stays
  // empty and the comparison below is given no version.
  if (!version) version = state.tip;
  if (version) {
    if (auto change = engine.graph_change_id(*version)) {
      state.change_key = codec::hex_encode(*change);
    } else {
      // With no change id in the graph, the version's own hex stands in, so a lane with a version
      // has a key to show and to look up a PR by.
      state.change_key = codec::hex_encode(*version);
    }
  }
  // A lane whose hold was never sealed (its spawn was cut short before the lane first opened)
  // reads nothing, so every path would pass as withheld and an empty tree as clean.
  if (!core::keyring_exists(layout)) return state;
  engine.hold_narrowed = !record.hold_restricted;
  if (auto filter = view_filter(workspace.view_patterns)) {
    // The filter is moved into the callback because the local `filter` ends with this block, while
    // the callback is meant for the capture and comparison that follow.
    core::set_view_filter(engine, [filter = std::move(*filter)](std::string_view path) {
      return filter.in_view(path);
    });
  }
  // Only whether the tree differs is needed, so digests are requested instead of file contents.
  auto captured = capture_tree(record.path, layout, true, CaptureBytes::kDigestsOnly);
  if (!captured) return state;
  const core::ReadView view = core::flush_escrow(engine, workspace.now);
  auto preview = core::graph_derive_version_paths(view, version, captured->entries, "");
  if (!preview) return state;
  // This is the one place where the state leaves unreadable, reached only once both the capture
  // and the comparison have succeeded.
  state.dirty = preview->unchanged ? LaneDirt::kClean : LaneDirt::kDirty;
  return state;
}

// One state per record. Lanes whose directory is this store's lane are loaded together over one
// read of the shared graph; when that load fails, each is loaded alone so one broken lane does not
// make the others unreadable.
std::vector<LaneState> lane_listing_states(const Workspace& workspace,
                                           std::span<const core::LaneRecord> records) {
  // Sized up front with default states, so a record skipped or not loaded below keeps an
  // unreadable state at its own index.
  std::vector<LaneState> states(records.size());
  // Maps a place in `positions` back to its record. If record 1 of 0, 1, 2 is not this store's
  // lane, `live` is {0, 2}, and the result for k = 1 goes to states[2].
  std::vector<std::size_t> live;
  std::vector<core::PositionToLoad> positions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!dir_is_lane(workspace, records[i])) continue;
    live.push_back(i);
    positions.push_back({lane_listing_layout(workspace, records[i]), records[i].path});
  }
  if (positions.empty()) return states;
  // Lanes share the primary's store and identity, so what one object was found to hold, by the
  // primary or by a lane listed before, spares the next lane opening it to compare its tree.
  // Nothing learned here is saved to a lane.
  std::vector<core::ObjectDigest> known = workspace.engine.object_digests.records_to_save();
  // `k` counts within `live`, not within `records`. The engine is taught the known digests before
  // the lane is measured, since measuring is where they can save work.
  const auto state_of = [&](std::size_t k, core::Engine& engine) {
    for (const core::ObjectDigest& record : known) {
      engine.object_digests.learn(record.address, record.digest);
    }
    states[live[k]] = lane_listing_state(workspace, records[live[k]], engine);
    // Replaces the list instead of adding to it; earlier findings are carried on by having been
    // taught to this engine first.
    known = engine.object_digests.records_to_save();
  };
  auto together = core::load_positions_from(positions);
  if (together) {
    // Engines are picked by the same k as `positions`, so this relies on the load returning one
    // engine per position in the order given.
    for (std::size_t k = 0; k < live.size(); ++k) state_of(k, (*together)[k]);
    return states;
  }
  for (std::size_t k = 0; k < live.size(); ++k) {
    auto alone = core::load_positions_from(std::span(&positions[k], 1));
    // Only this lane is given up: its state stays at the default, with no tip or key, and the loop
    // goes on to the next.
    if (!alone) continue;
    state_of(k, alone->front());
  }
  return states;
}

// Takes the records by value because each one is moved into its peek. The PR map is read once for
// the whole batch.
std::vector<LanePeek> lane_listing_peeks(Workspace& workspace,
                                         std::vector<core::LaneRecord> records) {
  const std::vector<LedgerEntry> pr_map = load_pr_map(workspace.store_dir);
  // Must run before the loop below, which empties the records as it goes.
  const std::vector<LaneState> states = lane_listing_states(workspace, records);
  std::vector<LanePeek> peeks;
  peeks.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    LanePeek peek;
    const LaneState& state = states[i];
    if (state.change_key) peek.pr = pr_for_change(pr_map, *state.change_key);
    // Reads the record's id, so it has to come before the move on the next statement.
    peek.ownership = lane_owned_by_session(workspace, records[i].id);
    peek.record = std::move(records[i]);
    peek.change_key = state.change_key;
    peek.tip = state.tip;
    peek.dirty = state.dirty;
    peeks.push_back(std::move(peek));
  }
  return peeks;
}

// Tags keep a fixed order, and a clean lane gets no dirt tag. A clean, stale, unowned lane with PR
// 12 gives "PR #12, stale, unowned".
std::string lane_listing_tags(const LaneRow& row) {
  std::vector<std::string> tags;
  if (row.pr) tags.push_back(fmt::format("PR #{}", *row.pr));
  if (row.dirty == LaneDirt::kUnreadable) tags.emplace_back("unreadable");
  if (row.dirty == LaneDirt::kDirty) tags.emplace_back("dirty");
  if (row.landed) tags.emplace_back("landed");
  if (row.stale) tags.emplace_back("stale");
  if (row.unsealed) tags.emplace_back("UNSEALED");
  switch (row.ownership.kind) {
    case LaneOwnership::Kind::kMine:
      tags.emplace_back("mine");
      break;
    case LaneOwnership::Kind::kUnowned:
      tags.emplace_back("unowned");
      break;
    case LaneOwnership::Kind::kForeign:
      tags.push_back(fmt::format("session {}", cage_control_chars(row.ownership.owner)));
      break;
  }
  return fmt::format("{}", fmt::join(tags, ", "));
}

// Keeps both the finished human text and the rows, so the output mode can be chosen at render
// time. The machine formats are built from the rows only when asked for.
class LaneRowsOutcome : public Outcome {
 public:
  LaneRowsOutcome(std::string human, std::vector<LaneRow> rows)
      : human_(std::move(human)), rows_(std::move(rows)) {}
  std::string render(OutputMode mode) const override {
    switch (mode) {
      case OutputMode::kJson:
        return lane_rows_json(rows_);
      case OutputMode::kPorcelain:
        return lane_rows_porcelain(rows_);
      case OutputMode::kHuman:
        break;
    }
    return human_;
  }

 private:
  std::string human_;
  std::vector<LaneRow> rows_;
};

}  // namespace

std::vector<LanePeek> collect_lane_peeks(Workspace& workspace) {
  return lane_listing_peeks(workspace, core::load_lane_registry(workspace.layout));
}

std::optional<LanePeek> peek_lanes(Workspace& workspace, std::string_view lane_id) {
  auto record = core::load_lane_entry(workspace.layout, lane_id);
  if (!record) return std::nullopt;
  std::vector<core::LaneRecord> one;
  // Pushed with a move because a braced initializer list would copy the record.
  one.push_back(std::move(*record));
  std::vector<LanePeek> peeks = lane_listing_peeks(workspace, std::move(one));
  // Even an unreadable lane yields a peek, so any other count means the one-for-one rule of
  // lane_listing_peeks was broken, not that the lane is bad.
  if (peeks.size() != 1) invariant_broken("peek_lanes returns one peek per entry it is given");
  return std::move(peeks.front());
}

LaneRow lane_row(const LanePeek& peek, std::uint64_t now) {
  LaneRow row;
  row.pr = peek.pr;
  row.id = peek.record.id;
  row.path = display_path(peek.record.path);
  row.name = peek.record.name;
  row.change_key = peek.change_key;
  // A heartbeat ahead of `now` counts as age 0. Without the check, now = 100 and heartbeat = 130
  // would wrap to a huge unsigned age and mark an unnamed lane stale.
  row.heartbeat_age = now > peek.record.heartbeat ? now - peek.record.heartbeat : 0;
  row.tip = peek.tip;
  row.landed = peek.record.landed;
  // A named lane is never stale, however old. For an unnamed one the limit is strict: an age of
  // 86400 is not stale, 86401 is.
  row.stale = !peek.record.name && row.heartbeat_age > kLaneStaleSeconds;
  row.unsealed = peek.record.hold_restricted;
  row.dirty = peek.dirty;
  row.ownership = peek.ownership;
  return row;
}

std::string lane_rows_human(const std::vector<LaneRow>& rows, std::string_view session) {
  if (rows.empty()) return "no lanes  (spawn one with `varn lane new`)\n";
  std::string out;
  for (const LaneRow& row : rows) {
    // Four bytes of the tip give eight hex digits, for display only; the porcelain and JSON forms
    // carry the whole tip.
    const std::string tip =
        row.tip ? codec::hex_encode(std::span(row.tip->data(), 4)) : std::string("-");
    // Names, owners and paths come from registry files anyone can edit: caged for the terminal.
    out += fmt::format("{} {:<16} {:<16} {}  tip {}  (heartbeat {})  [{}]\n",
                       row.ownership.kind == LaneOwnership::Kind::kMine ? "*" : " ", row.id,
                       cage_control_chars(row.name.value_or("(unnamed)")),
                       cage_control_chars(row.path), tip, format_age(row.heartbeat_age),
                       lane_listing_tags(row));
  }
  out += fmt::format(
      "\n* = spawned by this session ('{}'); reaping anything else needs `--reap-others`\n",
      cage_control_chars(session));
  return out;
}

// Each line has ten tab-separated fields, starting with the literal L. Missing values and an empty
// flag list print as "-", so the fields keep their positions for scripts. Ownership is not among
// them.
std::string lane_rows_porcelain(const std::vector<LaneRow>& rows) {
  std::string out;
  for (const LaneRow& row : rows) {
    std::vector<std::string_view> flags;
    if (row.landed) flags.push_back("landed");
    if (row.stale) flags.push_back("stale");
    if (row.unsealed) flags.push_back("unsealed");
    const std::string_view dirt = row.dirty == LaneDirt::kClean   ? "clean"
                                  : row.dirty == LaneDirt::kDirty ? "dirty"
                                                                  : "-";
    out += fmt::format("L\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", row.id,
                       porcelain_field(row.name.value_or("-")), porcelain_field(row.path),
                       row.tip ? codec::hex_encode(*row.tip) : std::string("-"),
                       row.change_key.value_or("-"),
                       row.pr ? std::to_string(*row.pr) : std::string("-"), dirt, row.heartbeat_age,
                       flags.empty() ? std::string("-") : fmt::format("{}", fmt::join(flags, ",")));
  }
  return out;
}

// The document start must leave an object open with a member already in it, since the text added
// next begins with a comma. The closing "]}" ends both the array and that object; no rows gives an
// empty array.
std::string lane_rows_json(const std::vector<LaneRow>& rows) {
  std::string out = json_document_start();
  out += ",\"lanes\":[";
  bool first = true;
  for (const LaneRow& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    write_json_string(row.id, out);
    out += ",\"name\":";
    if (row.name) {
      write_json_string(*row.name, out);
    } else {
      out += "null";
    }
    out += ",\"path\":";
    write_json_string(row.path, out);
    out += ",\"tip\":";
    if (row.tip) {
      write_json_string(codec::hex_encode(*row.tip), out);
    } else {
      out += "null";
    }
    out += ",\"change\":";
    if (row.change_key) {
      write_json_string(*row.change_key, out);
    } else {
      out += "null";
    }
    out += ",\"pr\":";
    if (row.pr) {
      write_json_u64(*row.pr, out);
    } else {
      out += "null";
    }
    out += ",\"dirty\":";
    // An unreadable lane is written as null, so a reader can tell "not known" from a clean lane's
    // false.
    out += row.dirty == LaneDirt::kClean   ? "false"
           : row.dirty == LaneDirt::kDirty ? "true"
                                           : "null";
    out += ",\"heartbeat_age\":";
    write_json_u64(row.heartbeat_age, out);
    out += ",\"landed\":";
    write_json_bool(row.landed, out);
    out += ",\"stale\":";
    write_json_bool(row.stale, out);
    out += ",\"unsealed\":";
    write_json_bool(row.unsealed, out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Takes both arguments by value and moves them on. A caller that builds the human text from the
// same rows must do so before moving them in, as list_lanes does.
OutcomePtr render_lane_rows(std::string human, std::vector<LaneRow> rows) {
  return std::make_unique<LaneRowsOutcome>(std::move(human), std::move(rows));
}

}  // namespace varn::cli
