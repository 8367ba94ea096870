#include "varn-work/patch/patch_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/lanes/naming_guard.hpp"
#include "varn-work/patch/patch_plan.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/patch/patch_tiers.hpp"
#include "varn-work/patch/patch_working_change.hpp"
#include "varn-work/patch/patch_write.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/recording/mis_seal_gate.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/seal_moves.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Who may read each file the run writes: owner-only where the rules on disk, the rules the patch
// writes into `.varnattributes`, or the version the working copy stands on seal the path as
// anything but Internal, so no step of the run leaves restricted bytes readable by every account.
PatchFileAccess patch_run_access(const Workspace& workspace, std::span<const PlannedRow> rows) {
  std::vector<codec::AttributeRules> rules;
  if (auto on_disk = attribute_rules_on_disk(workspace.root)) rules.push_back(std::move(*on_disk));
  for (const PlannedRow& row : rows) {
    const auto* write = std::get_if<RowWrite>(&row.outcome);
    if (row.path == ".varnattributes" && write != nullptr && write->content) {
      rules.push_back(codec::parse_attributes(*write->content));
    }
    if (const auto* merged = std::get_if<RowMerged>(&row.outcome);
        row.path == ".varnattributes" && merged != nullptr) {
      rules.push_back(codec::parse_attributes(merged->content));
    }
  }
  codec::ManifestMap recorded;
  if (const auto version = working_version(workspace)) {
    recorded = workspace.engine.graph_manifest_or_empty(*version);
  }
  return [&workspace, rules = std::move(rules),
          recorded = std::move(recorded)](std::string_view path) {
    core::TreeFileAccess access = core::TreeFileAccess::kShared;
    for (const codec::AttributeRules& each : rules) {
      access = core::stricter_access(
          access, core::tree_file_access(codec::visibility_for_path(each, path)));
    }
    if (const auto entry = recorded.find(std::string(path)); entry != recorded.end()) {
      access =
          core::stricter_access(access, core::entry_file_access(workspace.engine, entry->second));
    }
    return access;
  };
}

bool patch_run_is_conflict(const PlannedRow& row) {
  return std::holds_alternative<RowConflict>(row.outcome);
}

// Two blanks, the row's word in a field nine characters wide, the path and the renamed suffix.
std::string patch_run_row_head(const PlannedRow& row) {
  std::string line = fmt::format("  {:<9}{}", planned_row_word(row.outcome),
                                 cage_control_chars(codec::to_slash_path(row.path)));
  if (row.renamed_from) {
    line += fmt::format(" (renamed from {})",
                        cage_control_chars(codec::to_slash_path(*row.renamed_from)));
  }
  return line;
}

std::string patch_run_omitted_line(const PatchRecord& patch) {
  if (patch.omitted == 0) return {};
  return fmt::format(
      "the patch declares {} path(s) it could not carry, named above its diff — this is that "
      "change minus those paths, not that change\n",
      patch.omitted);
}

bool patch_run_declares_crlf_loss(std::string_view lossy) {
  const std::vector<std::string_view> words = codec::split_white_space(lossy);
  return std::ranges::find(words, std::string_view("crlf-normalized")) != words.end();
}

// The writer's before-images are the bytes the plan was made from (under the run's lock no other
// apply-patch changes them in between); a path the planner did not read, the new spelling of a
// case-only rename, the writer reads itself.
std::vector<TreeFileBefore> patch_run_tree_before(
    std::map<std::string, std::optional<std::string>> read) {
  std::vector<TreeFileBefore> before;
  before.reserve(read.size());
  for (auto& [path, bytes] : read) before.push_back(TreeFileBefore{path, std::move(bytes)});
  return before;
}

// The refusal of a plan with refused rows, naming each; none when every row can be written.
std::optional<CliError> patch_run_refusal(std::string_view file, std::span<const PlannedRow> rows) {
  std::size_t refused = 0;
  std::string refused_lines;
  for (const PlannedRow& row : rows) {
    if (const auto* no = std::get_if<RowRefused>(&row.outcome)) {
      ++refused;
      refused_lines +=
          fmt::format("  {} — {}\n", cage_control_chars(codec::to_slash_path(row.path)),
                      cage_control_chars(no->reason));
    }
  }
  if (refused == 0) return std::nullopt;
  return cli_error(fmt::format(
      "refused {}: {} of the {} path(s) it touches cannot be written here, so NONE of them "
      "were — a patch that wrote the openable paths and refused the rest would leave a tree no "
      "change records and no patch describes\n{}",
      cage_control_chars(file), refused, rows.size(), refused_lines));
}

const std::string* patch_run_content(const RowOutcome& outcome) {
  if (const auto* write = std::get_if<RowWrite>(&outcome)) {
    return write->content ? &*write->content : nullptr;
  }
  if (const auto* merged = std::get_if<RowMerged>(&outcome)) return &merged->content;
  return nullptr;
}

// What the plan leaves at a path the patch spells this way, as the writer leaves it: the last
// row's content there, or nothing for a deletion and for a rename's old path no row writes. None
// when the plan does not say (a rename between two spellings of one file is left out).
std::optional<std::optional<std::string>> patch_run_planned_result(
    const std::filesystem::path& root, std::span<const PlannedRow> rows, std::string_view path) {
  std::optional<std::optional<std::string>> result;
  for (const PlannedRow& row : rows) {
    if (!codec::paths_equal(row.path, path)) continue;
    const std::string* content = patch_run_content(row.outcome);
    result = content ? std::optional<std::string>(*content) : std::nullopt;
  }
  if (result) return result;
  for (const PlannedRow& row : rows) {
    if (!row.renamed_from || !codec::paths_equal(*row.renamed_from, path)) continue;
    if (check_rename_paths(root, *row.renamed_from, row.path)) return std::nullopt;
    result = std::optional<std::string>();
  }
  return result;
}

// The uncaptured paths whose disk state is not already what the plan leaves there: the user's
// own edits. A path the patch adds, or that a killed run of it wrote, shows the patch's result
// and is the patch's, not the user's.
std::vector<std::string> patch_run_loose_edits(const std::filesystem::path& root,
                                               const PatchPlan& plan,
                                               std::span<const std::string> uncaptured) {
  std::vector<std::string> loose;
  for (const std::string& path : uncaptured) {
    std::optional<std::optional<std::string>> here;
    for (const auto& [read, bytes] : plan.before) {
      if (codec::paths_equal(read, path)) here = bytes;
    }
    if (here && patch_run_planned_result(root, plan.rows, path) == here) continue;
    loose.push_back(path);
  }
  return loose;
}

// The patch file's path in the working tree, when the user saved it there, the version the
// working copy shows does not hold it, and the patch itself names no such path: the run's own
// input, not work of the user's that the run would take over.
std::optional<std::string> patch_run_file_in_tree(const Workspace& workspace, std::string_view file,
                                                  const PatchPlan& plan) {
  std::error_code ec;
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(std::string(file)), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path full = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path root = std::filesystem::weakly_canonical(workspace.root, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path relative = full.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  const std::string path = relative.generic_string();
  for (const PlannedRow& row : plan.rows) {
    if (codec::paths_equal(row.path, path)) return std::nullopt;
    if (row.renamed_from && codec::paths_equal(*row.renamed_from, path)) return std::nullopt;
  }
  if (const std::optional<codec::Oid> version = working_version(workspace)) {
    if (workspace.engine.graph_manifest_or_empty(*version).contains(path)) return std::nullopt;
  }
  return path;
}

// Whether a killed run of the patch could explain the plan's refusals: the only ones its writes
// bring about are a deletion, or a rename's old path, found already gone. Any other refusal
// stands without a look at the rest of the tree.
bool patch_run_may_resume(const PatchRecord& patch, const PatchPlan& plan) {
  const auto gone = [&](const std::string& path) {
    const auto read = plan.before.find(path);
    return read != plan.before.end() && !read->second;
  };
  for (std::size_t i = 0; i < plan.rows.size() && i < patch.stanzas.size(); ++i) {
    const PlannedRow& row = plan.rows[i];
    if (!std::holds_alternative<RowRefused>(row.outcome)) continue;
    const StanzaKind kind = patch.stanzas[i].kind;
    const bool explained =
        (kind == StanzaKind::kDelete && gone(row.path)) ||
        (kind == StanzaKind::kRename && row.renamed_from && gone(*row.renamed_from));
    if (!explained) return false;
  }
  return true;
}

// A plan taken up from a killed run of the same patch, and the paths that run already wrote.
struct PatchRunResumed {
  PatchPlan plan;
  std::vector<std::string> applied;
};

// A run of this patch killed while it wrote the tree leaves some paths written and the rest as
// recorded: edits no change records, which the move guard refuses, and paths the patch no longer
// applies to. When every such edit is exactly what the patch makes of the recorded content there,
// they are that run's own: the patch is planned against the recorded content, as the killed run
// planned it, and those paths count as written. Anything else is none, and the refusal stands.
std::optional<PatchRunResumed> patch_run_resumed_plan(Workspace& workspace,
                                                      const PatchRecord& patch,
                                                      std::span<const PlannedRow> rows) {
  const std::optional<codec::Oid> version = working_version(workspace);
  if (!version) return std::nullopt;
  auto edits = uncaptured_edit_paths(workspace);
  if (!edits || edits->empty()) return std::nullopt;
  std::map<std::string, std::optional<std::string>, std::less<>> recorded;
  for (const std::string& edit : *edits) {
    // The edit under the patch's own spelling, which the planner reads by.
    const std::string* named = nullptr;
    for (const PlannedRow& row : rows) {
      if (codec::paths_equal(row.path, edit)) named = &row.path;
      if (row.renamed_from && codec::paths_equal(*row.renamed_from, edit)) {
        named = &*row.renamed_from;
      }
      if (named) break;
    }
    if (!named) return std::nullopt;
    auto read = read_file_at_version(workspace, version, edit);
    if (!read) return std::nullopt;
    switch (read->side.kind) {
      case DeltaSide::Kind::kAbsent:
        recorded.insert_or_assign(*named, std::nullopt);
        break;
      case DeltaSide::Kind::kReadable:
        recorded.insert_or_assign(*named,
                                  std::string(read->side.bytes.begin(), read->side.bytes.end()));
        break;
      case DeltaSide::Kind::kSealed:
      case DeltaSide::Kind::kBurned:
        return std::nullopt;
    }
  }
  PatchPlanOptions options;
  options.tree_in_place = &recorded;
  auto plan = plan_patch(workspace, patch, options);
  if (!plan) return std::nullopt;
  for (const PlannedRow& row : plan->rows) {
    if (!std::holds_alternative<RowWrite>(row.outcome) &&
        !std::holds_alternative<RowMerged>(row.outcome)) {
      return std::nullopt;
    }
  }
  PatchRunResumed resumed;
  for (const auto& [path, bytes] : recorded) {
    const auto result = patch_run_planned_result(workspace.root, plan->rows, path);
    auto now = read_tree_file(workspace.root, path);
    if (!result || !now || *now != *result) return std::nullopt;
    resumed.applied.push_back(path);
  }
  resumed.plan = std::move(*plan);
  return resumed;
}

// Records the written tree into the working change, after the checks `describe` and `new` make
// before they seal: no secret-shaped name sealed Internal by fallthrough, no holder list that
// leaves this identity out. A patch may change `.varnattributes`, and apply-patch takes no
// allowance, so either is refused as those verbs refuse it without theirs.
// The sealing refusals advise the `--allow-*` flags of `new` and `describe`; this verb has none.
CliError without_allowances(CliError refused) {
  if (refused.message.find("`--allow-") != std::string::npos) {
    refused.message +=
        " (apply-patch takes no `--allow-*` flag: mend the patch or this repository's "
        ".varnattributes and apply it again)";
  }
  return refused;
}

std::expected<codec::Oid, CliError> patch_run_record(Workspace& workspace,
                                                     std::string_view description) {
  auto capture = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kKeep);
  if (!capture) return std::unexpected(std::move(capture.error()));
  std::vector<GateRecord> records;
  default_tier_rows(capture->visibilities, capture->attribute_rules, records);
  if (auto gated = mis_seal_gate(workspace, records, Allowances{}); !gated) {
    return std::unexpected(without_allowances(std::move(gated.error())));
  }
  auto recorded = record_working_change(workspace, *capture, workspace.tip, description, {});
  if (!recorded) return std::unexpected(without_allowances(std::move(recorded.error())));
  return recorded;
}

}  // namespace

std::string render_check_report(std::string_view file, const PatchRecord& patch,
                                std::span<const PlannedRow> rows) {
  std::string out = fmt::format("{} applies to this tree as:\n", cage_control_chars(file));
  std::size_t conflicts = 0;
  for (const PlannedRow& row : rows) {
    out += patch_run_row_head(row);
    out += '\n';
    if (const auto* conflict = std::get_if<RowConflict>(&row.outcome)) {
      out += fmt::format("             {}\n", cage_control_chars(conflict->detail));
      ++conflicts;
    }
  }
  out += patch_run_omitted_line(patch);
  if (conflicts > 0) {
    out += fmt::format(
        "{} path(s) would conflict, so a real run would record them and stop without writing\n",
        conflicts);
  }
  out += "nothing was written — `--check` decides and reports, and that is all\n";
  return out;
}

std::string render_applied_report(std::string_view file, const PatchRecord& patch,
                                  std::span<const PlannedRow> rows,
                                  const std::expected<std::vector<TierRecord>, std::string>& tiers,
                                  std::size_t handled, std::string_view recorded_hex8) {
  std::string out = fmt::format("applied {}:\n", cage_control_chars(file));
  // The lookup answers the rows' paths in row order, leaving out those the version lacks.
  std::size_t next_tier = 0;
  for (const PlannedRow& row : rows) {
    out += patch_run_row_head(row);
    if (tiers && next_tier < tiers->size() && (*tiers)[next_tier].path == row.path) {
      const TierRecord& record = (*tiers)[next_tier++];
      if (!record.tier) {
        out +=
            fmt::format("  seal unreadable ({})", codec::codec_error_display(record.tier.error()));
      } else if (record.tier->second) {
        out += "  published";
      } else {
        out += "  " + policy_display(record.tier->first);
      }
    }
    out += '\n';
  }
  if (!tiers) out += fmt::format("tiers unavailable: {}\n", tiers.error());
  out += patch_run_omitted_line(patch);
  out += fmt::format(
      "{} path(s) sealed under THIS repo's .varnattributes, never the patch author's — a patch "
      "carries no tier, so the policy that applied is today's here\n",
      handled);
  out += fmt::format("recorded change {}\n", recorded_hex8);
  return out;
}

std::string render_stopped_report(std::string_view file, std::span<const PlannedRow> rows) {
  std::size_t conflicts = 0;
  std::string list;
  for (const PlannedRow& row : rows) {
    const auto* conflict = std::get_if<RowConflict>(&row.outcome);
    if (!conflict) continue;
    ++conflicts;
    list += fmt::format("  {} — {}\n", cage_control_chars(codec::to_slash_path(row.path)),
                        cage_control_chars(conflict->detail));
  }
  std::string out = fmt::format(
      "stopped applying {}: {} path(s) need resolution and the working tree was left untouched\n",
      cage_control_chars(file), conflicts);
  out += list;
  out += fmt::format("resolve them (`varn resolve <path> <file>`), then {}\n",
                     stopped_op_advice("apply-patch"));
  return out;
}

std::expected<std::string, CliError> apply_patch_run(Workspace& workspace, std::string_view file,
                                                     bool check) {
  auto text = read_patch_file(std::filesystem::path(std::string(file)), file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto patch = parse_patch(*text);
  if (!patch) return std::unexpected(std::move(patch.error()));
  if (patch_run_declares_crlf_loss(patch->lossy)) {
    return std::unexpected(cli_error(fmt::format(
        "{} declares `lossy: {}`: its author's content used CRLF line endings and a patch's line "
        "space is LF-only, so this text cannot reconstruct the bytes the change at {} recorded. "
        "Refused rather than applied — a silently normalized tree is not something a later "
        "capture can undo. Export from an LF tree, or move the change as a bundle (`varn bundle` "
        "/ `varn apply`), which carries content verbatim (#1513, ADR 0082)",
        cage_control_chars(file), "crlf-normalized",
        cage_control_chars(short_version(patch->version)))));
  }
  // `--check` refuses what the run would refuse of this patch here, with the run's words: a
  // report of a clean apply the run then turns down answers the question wrongly. A standing stop
  // is the one exception: the run is refused only so as not to replace the stop's record, which
  // `--check` never writes, and what it reports holds once the stop is closed.
  if (!check) {
    if (auto free = refuse_while_stopped(workspace, "apply-patch"); !free) {
      return std::unexpected(std::move(free.error()));
    }
  }
  const std::filesystem::path path{std::string(file)};
  if (auto shared = primary_apply_patch_refusal(workspace, file, path)) {
    return std::unexpected(std::move(*shared));
  }
  const std::uint32_t return_to_op = last_op_number(workspace);

  auto plan = plan_patch(workspace, *patch);
  if (!plan) return std::unexpected(std::move(plan.error()));

  std::optional<CliError> refused = patch_run_refusal(file, plan->rows);
  // The capture this run ends in records the whole tree as the working change, under the patch's
  // message: the user's own description or edits would become the patch's.
  WorkingChangeWork own = working_change_work(workspace);
  const std::optional<std::string> patch_in_tree = patch_run_file_in_tree(workspace, file, *plan);
  bool walked = false;
  const auto loose_edits = [&]() -> std::expected<void, CliError> {
    auto edits = working_copy_edits(workspace);
    if (!edits) return std::unexpected(std::move(edits.error()));
    std::erase_if(*edits, [&](const std::string& path) {
      return patch_in_tree && codec::paths_equal(path, *patch_in_tree);
    });
    own.uncaptured = patch_run_loose_edits(workspace.root, *plan, *edits);
    walked = true;
    return {};
  };
  if (!refused) {
    if (auto read = loose_edits(); !read) return std::unexpected(std::move(read.error()));
    if (own.recorded_work()) return std::unexpected(working_change_refusal(file, own));
    if (!own.uncaptured.empty()) refused = working_change_refusal(file, own);
  }
  std::vector<std::string> applied;
  if (refused && !own.recorded_work() && patch_run_may_resume(*patch, *plan)) {
    auto resumed = patch_run_resumed_plan(workspace, *patch, plan->rows);
    if (resumed && !walked) {
      if (auto read = loose_edits(); !read) return std::unexpected(std::move(read.error()));
    }
    // Taken up only when every edit left on disk is that run's own.
    const bool all_its_own =
        resumed && std::ranges::all_of(own.uncaptured, [&](const std::string& path) {
          return std::ranges::any_of(resumed->applied, [&](const std::string& done) {
            return codec::paths_equal(done, path);
          });
        });
    if (all_its_own) {
      *plan = std::move(resumed->plan);
      applied = std::move(resumed->applied);
      refused.reset();
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  const std::vector<PlannedRow>* rows = &plan->rows;
  if (check) {
    // The recording's demotion gate, met before the write a run would make to reach it.
    if (std::vector<std::string> widened = paths_the_plan_widens(workspace, *rows);
        !widened.empty()) {
      return std::unexpected(without_allowances(cli_error_from_codec(
          codec::CodecError(codec::codec_errors::Demotion{std::move(widened), {}, {}}))));
    }
    // And its sealing gate: a secret-shaped name sealed Internal by default, a holder list that
    // leaves this identity out.
    if (auto gated = mis_seal_gate(workspace, plan_gate_records(workspace, *rows), Allowances{});
        !gated) {
      return std::unexpected(without_allowances(std::move(gated.error())));
    }
    return render_check_report(file, *patch, *rows);
  }

  bool any_conflict = false;
  for (const PlannedRow& row : *rows) any_conflict = any_conflict || patch_run_is_conflict(row);
  if (any_conflict) {
    if (auto stopped = record_patch_stop(workspace, *rows, file, return_to_op); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
    return render_stopped_report(file, *rows);
  }

  // The capture's own refusals (custody locked, a store from another machine) are met before a
  // file is written, so the tree is never left holding a patch nothing records.
  if (auto can = check_can_record(workspace); !can) return std::unexpected(std::move(can.error()));
  // What the tree recorded before the run, for the seals the patch's `.varnattributes` moves.
  const std::optional<codec::Oid> shown_before = working_version(workspace);
  const codec::ManifestMap sealed_before =
      shown_before ? workspace.engine.graph_manifest_or_empty(*shown_before) : codec::ManifestMap{};
  std::vector<TreeFileBefore> before = patch_run_tree_before(std::move(plan->before));
  for (TreeFileBefore& file : before) {
    file.applied = std::ranges::any_of(
        applied, [&](const std::string& path) { return codec::paths_equal(path, file.path); });
  }
  auto written =
      write_planned_rows(workspace.root, *rows, before, patch_run_access(workspace, *rows));
  if (!written) return std::unexpected(std::move(written.error()));
  const std::string description = patch->message.empty()
                                      ? fmt::format("apply patch {}", short_version(patch->version))
                                      : patch->message;
  auto recorded = patch_run_record(workspace, description);
  if (!recorded) {
    return std::unexpected(
        put_tree_back(workspace.root, written->undo, std::move(recorded.error())));
  }
  record_workspace_op(workspace, "apply-patch",
                      fmt::format("apply-patch {} ({} path(s))", file, rows->size()), false);

  std::vector<std::string> paths;
  paths.reserve(rows->size());
  for (const PlannedRow& row : *rows) paths.push_back(row.path);
  std::expected<std::vector<TierRecord>, std::string> tiers;
  if (auto looked = patch_landed_tiers(workspace, *recorded, paths)) {
    tiers = std::move(*looked);
  } else {
    tiers = std::unexpected(looked.error().message);
  }
  std::string report = render_applied_report(file, *patch, *rows, tiers, written->written.size(),
                                             render_detail::hex8(recorded->span()));
  report += render_seal_moves(seal_moves(workspace.engine, sealed_before,
                                         workspace.engine.graph_manifest_or_empty(*recorded)));
  return report;
}

}  // namespace varn::work
