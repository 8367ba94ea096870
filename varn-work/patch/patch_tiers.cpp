/*
 * Judges a planned patch by the path rules that will hold once it is applied. The three entry
 * points that take the planned rows share one question, answered by tiers_rules_changed: does the
 * plan replace, remove or leave the rule file? One turns rename rows into refusals in place, one
 * lists what the sealing gate would be given, and one lists recorded paths that gain readers. The
 * last two pass over refused rows, so they describe the final plan once the rename check has
 * edited it. Seals already recorded come from the working version's manifest, and having no such
 * version counts as nothing recorded.
 */
#include "varn-work/patch/patch_tiers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kTiersRuleFile = ".varnattributes";

std::string tiers_shown(const PathPolicy& policy) {
  // The published flag wins over the visibility, so a path that is internal and also published is
  // shown as published.
  return policy.published ? std::string("published") : policy_display(policy.visibility);
}

std::string tiers_path_shown(std::string_view path) {
  return patch_echo(codec::to_slash_path(path));
}

PathPolicy tiers_rule_policy(const codec::AttributeRules& rules, std::string_view path) {
  return PathPolicy{codec::visibility_for_path(rules, path), codec::path_is_published(rules, path)};
}

const std::string* tiers_row_content(const RowOutcome& outcome) {
  if (const auto* write = std::get_if<RowWrite>(&outcome)) {
    // A write without content is a deletion and gives null, as do outcomes that write nothing, so
    // callers that must tell these apart test the variant first. The pointer borrows from the
    // outcome and dangles once the row's outcome is replaced.
    return write->content ? &*write->content : nullptr;
  }
  if (const auto* merged = std::get_if<RowMerged>(&outcome)) return &merged->content;
  return nullptr;
}

// The rule file's text once the plan is written, when the plan changes it: what the last row
// writing it leaves (none for a deletion), or none when a rename moves it away. A conflict writes
// nothing of the patch, so it leaves the file as it is.
std::optional<std::optional<std::string>> tiers_rules_changed(const std::vector<PlannedRow>& rows) {
  // An empty outer optional means the plan leaves the rule file alone; a set outer one holding an
  // empty inner one means the file will be gone.
  std::optional<std::optional<std::string>> after;
  for (const PlannedRow& row : rows) {
    if (!codec::paths_equal(row.path, kTiersRuleFile)) continue;
    if (!std::holds_alternative<RowWrite>(row.outcome) &&
        !std::holds_alternative<RowMerged>(row.outcome)) {
      continue;
    }
    const std::string* content = tiers_row_content(row.outcome);
    // The conditional yields std::optional<std::string>, so a deletion sets the outer layer around
    // an empty inner one. Assigning std::nullopt directly would clear the outer layer and read as
    // unchanged.
    after = content ? std::optional<std::string>(*content) : std::nullopt;
  }
  // A row that writes the rule file outranks a rename that moves it away: if a patch renames it to
  // old.txt and also adds a new one, the new text is what counts.
  if (after) return after;
  for (const PlannedRow& row : rows) {
    if (row.renamed_from && codec::paths_equal(*row.renamed_from, kTiersRuleFile) &&
        std::holds_alternative<RowWrite>(row.outcome)) {
      return std::optional<std::string>();
    }
  }
  return std::nullopt;
}

codec::AttributeRules tiers_parse(const std::optional<std::string>& text) {
  // An absent file gives default rules, not an error.
  return text ? codec::parse_attributes(*text) : codec::AttributeRules{};
}

// The rules before the patch: the planner's read of the rule file when it made one, else the
// file on disk, or why that file cannot be taken for rules.
std::expected<codec::AttributeRules, std::string> tiers_rules_before(
    const std::filesystem::path& root, const PlanTreeReads& reads) {
  // A key present without text records that the planner found no file, so the disk is not asked
  // again and the rules match what the planner saw.
  if (const auto read = reads.find(kTiersRuleFile); read != reads.end()) {
    return tiers_parse(read->second);
  }
  return attribute_rules_strictly(root);
}

// The reason a rename row is refused, when it is.
std::optional<std::string> tiers_rename_refusal(const std::string& from, const std::string& to,
                                                std::span<const PathPolicy> sources,
                                                const PathPolicy& target) {
  for (const PathPolicy& source : sources) {
    // The target must hold against each source; the first one it fails supplies the tier named in
    // the message.
    if (policy_at_least_as_strict(target, source)) continue;
    return fmt::format(
        "the rename moves {} ({}) to {}, which the .varnattributes in force after the patch "
        "make {} — not at least as strict, so content the patch's author need never have seen "
        "would reach readers {}'s rule keeps out; refused (a rule here at least as strict for {} "
        "lets it through)",
        tiers_path_shown(from), tiers_shown(source), tiers_path_shown(to), tiers_shown(target),
        tiers_path_shown(from), tiers_path_shown(to));
  }
  return std::nullopt;
}

}  // namespace

bool policy_at_least_as_strict(const PathPolicy& to, const PathPolicy& from) {
  return codec::seal_at_least_as_strict(to, from);
}

void refuse_renames_to_weaker_tiers(Workspace& workspace, std::vector<PlannedRow>& rows,
                                    const PlanTreeReads& reads) {
  const auto is_open_rename = [](const PlannedRow& row) {
    return row.renamed_from && !std::holds_alternative<RowRefused>(row.outcome);
  };
  // Returning before the rules are loaded keeps an unreadable rule file from touching a patch that
  // renames nothing.
  if (std::ranges::none_of(rows, is_open_rename)) return;

  auto before = tiers_rules_before(workspace.root, reads);
  if (!before) {
    for (PlannedRow& row : rows) {
      if (!is_open_rename(row)) continue;
      row.outcome = RowRefused{
          .reason = fmt::format(".varnattributes here {}, so the rule of neither {} nor {} can "
                                "be read and the rename cannot be shown to keep its content as "
                                "private as it is — refused",
                                before.error(), tiers_path_shown(*row.renamed_from),
                                tiers_path_shown(row.path))};
    }
    return;
  }
  // Worked out before the loop below changes any outcome, so all renames are judged against the
  // same rules, whatever their place in the patch.
  const std::optional<std::optional<std::string>> changed = tiers_rules_changed(rows);
  const codec::AttributeRules after = changed ? tiers_parse(*changed) : *before;
  const std::optional<codec::Oid> version = working_version(workspace);
  const codec::ManifestMap recorded =
      version ? workspace.engine.graph_manifest_or_empty(*version) : codec::ManifestMap{};

  for (PlannedRow& row : rows) {
    if (!is_open_rename(row)) continue;
    const std::string& from = *row.renamed_from;
    // A source can carry two seals, the one its rule gives and the one already recorded. If the
    // rule now says internal but the entry is restricted to alice, a move to an internal path
    // passes the first and fails the second, so it is refused.
    std::vector<PathPolicy> sources{tiers_rule_policy(*before, from)};
    if (const auto entry = recorded.find(from); entry != recorded.end()) {
      sources.push_back(PathPolicy{entry->second.visibility, false});
    }
    if (auto reason =
            tiers_rename_refusal(from, row.path, sources, tiers_rule_policy(after, row.path))) {
      row.outcome = RowRefused{.reason = std::move(*reason)};
    }
  }
}

std::vector<GateRecord> plan_gate_records(Workspace& workspace,
                                          const std::vector<PlannedRow>& rows) {
  const std::optional<std::optional<std::string>> changed = tiers_rules_changed(rows);
  codec::AttributeRules rules;
  // When the plan changes the rule file, its new text decides and the copy on disk is not read, so
  // only an unchanged rule file can lead to the empty result below.
  if (changed) {
    rules = tiers_parse(*changed);
  } else if (auto on_disk = attribute_rules_strictly(workspace.root)) {
    rules = std::move(*on_disk);
  } else {
    return {};
  }
  std::set<std::string> paths;
  if (const std::optional<codec::Oid> version = working_version(workspace)) {
    for (const auto& [path, entry] : workspace.engine.graph_manifest_or_empty(*version)) {
      paths.insert(path);
    }
  }
  for (const PlannedRow& row : rows) {
    if (!std::holds_alternative<RowWrite>(row.outcome) &&
        !std::holds_alternative<RowMerged>(row.outcome)) {
      continue;
    }
    // Rows are applied to the set in order, and a rename drops its source before adding its
    // destination. With a and b recorded, renaming a to c and deleting b leaves just c.
    if (row.renamed_from) paths.erase(*row.renamed_from);
    if (tiers_row_content(row.outcome) != nullptr) {
      paths.insert(row.path);
    } else {
      paths.erase(row.path);
    }
  }
  std::vector<GateRecord> records;
  records.reserve(paths.size());
  for (const std::string& path : paths) {
    records.push_back(GateRecord{path, codec::visibility_for_path(rules, path),
                                 codec::path_at_default_tier(rules, path)});
  }
  return records;
}

std::vector<std::string> paths_the_plan_widens(Workspace& workspace,
                                               const std::vector<PlannedRow>& rows) {
  std::vector<std::string> widened;
  const std::optional<std::optional<std::string>> changed = tiers_rules_changed(rows);
  if (!changed) return widened;
  const codec::AttributeRules after = tiers_parse(*changed);
  const std::optional<codec::Oid> version = working_version(workspace);
  if (!version) return widened;
  const codec::ManifestMap recorded = workspace.engine.graph_manifest_or_empty(*version);
  // A path the plan deletes or renames away has no seal left to widen, so it is not reported. A
  // refused row takes nothing away.
  const auto removed = [&](const std::string& path) {
    return std::ranges::any_of(rows, [&](const PlannedRow& row) {
      if (std::holds_alternative<RowRefused>(row.outcome)) return false;
      if (row.renamed_from && codec::paths_equal(*row.renamed_from, path)) return true;
      return codec::paths_equal(row.path, path) && std::holds_alternative<RowWrite>(row.outcome) &&
             tiers_row_content(row.outcome) == nullptr;
    });
  };
  // Both sides are judged at one moment, so an embargo cannot look pending on one side and
  // revealed on the other.
  const std::uint64_t now = workspace.now;
  for (const auto& [path, entry] : recorded) {
    const PathPolicy policy = tiers_rule_policy(after, path);
    const codec::ReadersNow readers = codec::readers_now(policy.visibility, policy.published, now);
    // The entry supplies only a visibility here, so the old side starts as unpublished and is
    // raised below when the object itself says it is published. A failed lookup counts as
    // unpublished and leaves the lower reach in place.
    codec::ReadersNow before = codec::readers_now(entry.visibility, false, now);
    // Content every member reads already is published only when its object says so.
    if (readers.reach == codec::Reach::kWorld && before.reach == codec::Reach::kEveryone &&
        core::object_is_published(workspace.engine, entry.address).value_or(false)) {
      before.reach = codec::Reach::kWorld;
    }
    // The scan over all rows in removed runs only for a path that does gain readers.
    if (!codec::widens_readers(before, readers) || removed(path)) continue;
    widened.push_back(path);
  }
  return widened;
}

}  // namespace varn::work
