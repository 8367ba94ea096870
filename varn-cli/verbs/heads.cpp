/*
 * Gathers one row per head of the repository and prints the rows for people, as tab-separated
 * lines or as JSON. run_heads opens the repository, heads_body fills the rows from the engine, the
 * operation log and the git mirror state, and HeadsOutcome keeps them until a mode is chosen. A
 * head's index in the report ties the data together: reach entries name heads by that index and
 * the counts are stored under it, so the report's order must not change while rows are built.
 * Missing facts stay empty in a row, and each renderer picks its own mark for them.
 */
#include "varn-cli/verbs/heads.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/history/heads_report.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

using codec::Oid;

// Stands for a missing time in the human text; the porcelain rows use a plain "-" instead.
constexpr std::string_view kHeadsDash = "—";

// Each head's first operation, walking the log oldest first and stopping once every head has
// one. A head that no operation names keeps none.
std::map<Oid, HeadIntroduction> heads_introductions(const std::vector<core::OpRecord>& log,
                                                    const std::set<Oid>& heads) {
  std::map<Oid, HeadIntroduction> found;
  for (const core::OpRecord& record : log) {
    // The sizes can be compared because only wanted heads enter the map, each under its own key.
    // Equal sizes therefore mean that nothing is left to find, and with no heads the walk ends at
    // the first record.
    if (found.size() == heads.size()) break;
    for (const Oid& head : core::op_heads(record)) {
      // Skipping heads already found keeps the earliest operation: a head named by operations 4
      // and 9 stays with 4. This holds only while the log is read oldest first.
      if (!heads.contains(head) || found.contains(head)) continue;
      found.emplace(head, HeadIntroduction{record.number, record.kind, record.description});
    }
  }
  return found;
}

// Tallies for one head, stored at that head's index in the report. A version reached by heads 0
// and 2 adds one to shared in both, so the shared counts of different heads must not be summed as
// if they were distinct versions.
struct HeadsReachCount {
  std::uint64_t own = 0;
  std::uint64_t shared = 0;
};

// One pass over the versions: a live version reached by one head is that head's own, one
// reached by several is shared by each of them, one no head reaches counts nowhere.
std::vector<HeadsReachCount> heads_reach_counts(const HeadsReport& report,
                                                const core::PartitionContext& liveness) {
  std::vector<HeadsReachCount> counts(report.heads.size());
  for (const VersionReach& entry : report.versions) {
    // Versions the liveness context does not know are dropped before is_live is asked about them.
    if (!liveness.known.contains(entry.id) || !liveness.is_live(entry.id)) continue;
    if (entry.head_positions.size() == 1) {
      ++counts[entry.head_positions.front()].own;
    } else if (entry.head_positions.size() > 1) {
      for (const std::size_t position : entry.head_positions) ++counts[position].shared;
    }
  }
  return counts;
}

// Says whether a head is the mirror's main or reaches it. The position must be the head's index in
// the same report that landed_entry comes from, since the entry lists heads by index.
Landed heads_landed_state(const std::optional<Oid>& landed_main, const VersionReach* landed_entry,
                          const Oid& head, std::size_t position) {
  if (!landed_main) return Landed::kNoMirrorMain;
  // Equality is tested before the null check, so a head that is main itself counts as landed even
  // when the report holds no entry for it.
  if (head == *landed_main) return Landed::kLanded;
  // A main that the report does not list gives nothing to compare with, so the answer is the same
  // as having no mirror main, not kNotLanded.
  if (landed_entry == nullptr) return Landed::kNoMirrorMain;
  for (const std::size_t reached : landed_entry->head_positions) {
    if (reached == position) return Landed::kLanded;
  }
  return Landed::kNotLanded;
}

std::string heads_when(const std::optional<std::int64_t>& at) {
  // Negative times are treated as missing, because the cast below would turn -1 into 2^64 - 1. The
  // porcelain and JSON renderers apply the same test.
  if (!at || *at < 0) return std::string(kHeadsDash);
  return format_utc_datetime(static_cast<std::uint64_t>(*at));
}

std::string_view heads_landed_text(Landed landed) {
  switch (landed) {
    case Landed::kLanded:
      return "landed main";
    case Landed::kNotLanded:
      return "not landed main";
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // text.
    case Landed::kNoMirrorMain:
      break;
  }
  return "no mirror main to compare against";
}

std::string render_heads_human(const std::vector<HeadRow>& rows) {
  std::uint64_t live = 0;
  std::uint64_t gone = 0;
  // The conditional yields the chosen counter itself, so the increment lands on gone or live.
  // Three rows with one superseded give live = 2 and gone = 1, and the headline counts just the 2.
  for (const HeadRow& row : rows) ++(row.superseded ? gone : live);
  std::string out = fmt::format("{} head{}", live, plural_s(live));
  if (gone != 0) {
    out += fmt::format(" — and {} superseded version{} listed below, not counted (ADR 0032)", gone,
                       plural_s(gone));
  }
  out += '\n';
  for (const HeadRow& row : rows) {
    // Subjects, names and operation texts come from peers and the log: caged so none can draw
    // a row of its own or steer the terminal.
    out += fmt::format(
        "{} {}  {}\n", row.current ? "@" : "H", short_version(row.version),
        row.subject.empty() ? std::string("(no subject)") : cage_control_chars(row.subject));
    // The author is the one free text in this line and is caged; the rest is built from numbers,
    // ids and fixed words.
    out += fmt::format(
        "    {} · {} · {} · {} change(s) of its own, {} shared{}\n",
        row.author.empty() ? std::string("(unattributed)") : cage_control_chars(row.author),
        heads_when(row.authored_at), heads_landed_text(row.landed), row.own, row.shared,
        row.change ? " · change " + short_change(*row.change) : std::string());
    if (row.working) out += "    the working change in progress here — unsigned work, not a line\n";
    // own counts live versions that no other head reaches, so a head whose live versions are all
    // shared gets this warning.
    if (row.own == 0) {
      out += "    ⚠ records no changes of its own — an empty head over shared history\n";
    }
    if (row.superseded) {
      out += "    superseded (ADR 0032) — a converge drops it without merging anything\n";
    }
    if (!row.introduced_by) {
      out += "    no operation in the log records introducing it\n";
    } else {
      out += fmt::format("    introduced by op {} ({}) — {}\n", row.introduced_by->op_number,
                         cage_control_chars(row.introduced_by->op_command),
                         cage_control_chars(row.introduced_by->op_description));
    }
  }
  return out;
}

std::string_view heads_field_or_dash(std::string_view text) {
  // An empty field would leave two tabs side by side, so a dash keeps the column visibly filled.
  return text.empty() ? std::string_view("-") : porcelain_field(text);
}

// Writes twelve tab-separated columns in a fixed order, with full hex ids and the time as a bare
// number. Readers find a column by its position, so inserting or moving one changes the meaning of
// those after it.
std::string render_heads_porcelain(const std::vector<HeadRow>& rows) {
  std::string out;
  for (const HeadRow& row : rows) {
    // Flags are added in a fixed order, so a working head with no versions of its own has working
    // before empty. The views point at string literals and stay valid until the row is formatted.
    std::vector<std::string_view> flags;
    if (row.working) flags.push_back("working");
    if (row.own == 0) flags.push_back("empty");
    if (row.superseded) flags.push_back("superseded");
    // Keeps three cases apart: the dash means there was no main to compare with, which is not the
    // same as unlanded.
    const std::string_view landed = row.landed == Landed::kLanded      ? "landed"
                                    : row.landed == Landed::kNotLanded ? "unlanded"
                                                                       : "-";
    out += fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", row.current ? "@" : "H",
        codec::hex_encode(row.version.bytes),
        row.change ? codec::hex_encode(row.change->bytes) : std::string("-"),
        heads_field_or_dash(row.author),
        row.authored_at && *row.authored_at >= 0 ? std::to_string(*row.authored_at)
                                                 : std::string("-"),
        landed, row.own, row.shared,
        row.introduced_by ? std::to_string(row.introduced_by->op_number) : std::string("-"),
        row.introduced_by ? heads_field_or_dash(row.introduced_by->op_command)
                          : std::string_view("-"),
        join_comma_or_dash(flags), heads_field_or_dash(row.subject));
  }
  return out;
}

std::string render_heads_json(const std::vector<HeadRow>& rows) {
  std::string out = json_document_start();
  // The leading comma continues the object that json_document_start leaves open, and the closing
  // "]}" at the end finishes both the array and that object.
  out += ",\"heads\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HeadRow& row = rows[i];
    if (i != 0) out += ',';
    out += "{\"version\":";
    write_json_hex32(row.version.span(), out);
    out += ",\"change\":";
    if (row.change) {
      write_json_string(codec::hex_encode(row.change->bytes), out);
    } else {
      out += "null";
    }
    out += ",\"subject\":";
    // An empty subject stays an empty string, while an empty author below becomes null.
    write_json_string(row.subject, out);
    out += ",\"author\":";
    if (row.author.empty()) {
      out += "null";
    } else {
      write_json_string(row.author, out);
    }
    out += ",\"authored_at\":";
    if (row.authored_at && *row.authored_at >= 0) {
      write_json_u64(static_cast<std::uint64_t>(*row.authored_at), out);
    } else {
      out += "null";
    }
    out += ",\"landed\":";
    // Null keeps "nothing to compare with" apart from false, which would claim that the head has
    // not landed.
    if (row.landed == Landed::kNoMirrorMain) {
      out += "null";
    } else {
      write_json_bool(row.landed == Landed::kLanded, out);
    }
    out += ",\"own\":";
    write_json_u64(row.own, out);
    out += ",\"shared\":";
    write_json_u64(row.shared, out);
    if (row.introduced_by) {
      out += ",\"op\":";
      write_json_u64(row.introduced_by->op_number, out);
      out += ",\"op_command\":";
      write_json_string(row.introduced_by->op_command, out);
      out += ",\"op_description\":";
      write_json_string(row.introduced_by->op_description, out);
    } else {
      // The three operation keys are written as null instead of being left out, so each head
      // object has the same keys.
      out += ",\"op\":null,\"op_command\":null,\"op_description\":null";
    }
    out += ",\"current\":";
    write_json_bool(row.current, out);
    out += ",\"working\":";
    write_json_bool(row.working, out);
    out += ",\"empty\":";
    write_json_bool(row.own == 0, out);
    out += ",\"superseded\":";
    write_json_bool(row.superseded, out);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Owns the rows, so rendering needs nothing from the workspace, which is local to run_heads and
// already gone when the outcome is used.
class HeadsOutcome : public Outcome {
 public:
  explicit HeadsOutcome(std::vector<HeadRow> rows) : rows_(std::move(rows)) {}
  std::string render(OutputMode mode) const override { return render_heads(rows_, mode); }

 private:
  std::vector<HeadRow> rows_;
};

}  // namespace

// Fails only when the liveness filter or the operation log cannot be loaded. A missing
// description, author, time, change id or introducing operation leaves that part of the row empty.
std::expected<std::vector<HeadRow>, CliError> heads_body(const Workspace& workspace) {
  const core::Engine& engine = workspace.engine;
  const HeadsReport report = heads_report(engine);
  auto liveness = live_version_filter(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  const AuthorNames names = load_mailmap(workspace);
  // The set serves membership tests, while report.heads keeps the order that the indexes refer to.
  const std::set<Oid> head_set(report.heads.begin(), report.heads.end());

  auto log = core::load_op_log(workspace.layout);
  if (!log) return std::unexpected(cli_error_from_codec(log.error()));
  const std::map<Oid, HeadIntroduction> introductions = heads_introductions(*log, head_set);

  std::optional<Oid> recorded_working;
  // In other slot kinds the version is not taken over, so no row can be marked as working.
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    recorded_working = workspace.working_slot.version;
  }
  std::optional<Oid> working_head;
  std::optional<Oid> current_head;
  // A recorded working version that is itself a head is both the working and the current one.
  // Otherwise the change it resolves to may be current, but no row is marked working.
  if (recorded_working && head_set.contains(*recorded_working)) {
    working_head = recorded_working;
    current_head = recorded_working;
  } else if (const auto base = resolve_change(workspace, recorded_working);
             base && head_set.contains(*base)) {
    // If the resolved version is missing or is not a head, current_head stays empty and no row
    // gets the "@" mark.
    current_head = base;
  }

  const std::optional<Oid> landed_main = load_git_mirror_state(workspace);
  // Points into report.versions, which is const and outlives the loop below. Searching once here
  // avoids repeating the scan for each head, and a null result means main is not in the report.
  const VersionReach* landed_entry = nullptr;
  if (landed_main) {
    for (const VersionReach& entry : report.versions) {
      if (entry.id == *landed_main) {
        landed_entry = &entry;
        break;
      }
    }
  }

  const std::vector<HeadsReachCount> counts = heads_reach_counts(report, *liveness);
  std::vector<HeadRow> rows;
  rows.reserve(report.heads.size());
  // Loops by index because the position is needed to look up the counts and to compare with the
  // landed entry.
  for (std::size_t position = 0; position < report.heads.size(); ++position) {
    const Oid& head = report.heads[position];
    HeadRow row;
    row.version = head;
    // The copy is made within the same expression, while the temporary description that first_line
    // looks at is still alive.
    row.subject = std::string(first_line(engine.graph_description(head).value_or(std::string())));
    if (const auto key = engine.graph_author_key(head)) {
      row.author = author_display_name(names, *key);
    }
    if (const auto at = engine.graph_authored_at(head)) {
      row.authored_at = static_cast<std::int64_t>(*at);
    }
    row.change = engine.graph_change_id(head);
    if (const auto found = introductions.find(head); found != introductions.end()) {
      row.introduced_by = found->second;
    }
    row.own = counts[position].own;
    row.shared = counts[position].shared;
    // An empty optional never equals a head, so without a current or working head the flags here
    // and on the next line stay false.
    row.current = current_head == head;
    row.working = working_head == head;
    // Superseded heads keep their row and are only flagged; leaving them out of the headline count
    // is up to the human renderer.
    row.superseded = liveness->superseded.contains(head);
    row.landed = heads_landed_state(landed_main, landed_entry, head, position);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_heads(const std::vector<HeadRow>& rows, OutputMode mode) {
  switch (mode) {
    case OutputMode::kPorcelain:
      return render_heads_porcelain(rows);
    case OutputMode::kJson:
      return render_heads_json(rows);
    case OutputMode::kHuman:
      // Human text is also the fallback for a mode value outside the enum.
      break;
  }
  return render_heads_human(rows);
}

namespace verbs {

// Takes no account of its arguments. Errors from opening the repository or building the rows are
// passed on unchanged, and no outcome is made unless both succeed.
VerbResult run_heads(const VerbArgs& /*args*/) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto rows = heads_body(*workspace);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::make_unique<HeadsOutcome>(std::move(*rows));
}

}  // namespace verbs

}  // namespace varn::cli
