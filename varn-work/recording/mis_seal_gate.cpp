/*
 * Decides whether paths may be signed at the visibility they are about to get, and otherwise
 * answers an error that names them. The main gate checks the rules on disk, compares each record
 * with the working base, and collects two kinds of offence over the whole list before it refuses.
 * For a version already recorded, the records are built from the manifest entries that differ from
 * the base; they pass through the same gate, and the published paths then go on to the publish
 * gate.
 */
#include "varn-work/recording/mis_seal_gate.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/secret_names.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/recording/publish_gate.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// A holder list this identity can read through: it names every identity or this one.
bool holders_admit(const codec::Visibility& visibility, std::string_view identity) {
  // An empty list admits nobody. Callers ask is_restricted first, because holders mean something
  // only for that visibility.
  return std::ranges::any_of(visibility.holders(),
                             [&](const std::string& h) { return h == "*" || h == identity; });
}

}  // namespace

void default_tier_rows(std::span<const std::pair<std::string, codec::Visibility>> rows,
                       const codec::AttributeRules& rules, std::vector<GateRecord>& out) {
  out.reserve(out.size() + rows.size());
  for (const auto& [path, visibility] : rows) {
    out.push_back(GateRecord{path, visibility, codec::path_at_default_tier(rules, path)});
  }
}

std::expected<PathVisibilities, CliError> mis_seal_gate(const Workspace& workspace,
                                                        std::span<const GateRecord> records,
                                                        const Allowances& allowances) {
  auto read_rules = attribute_rules_on_disk(workspace.root);
  if (!read_rules) return std::unexpected(cli_error(std::move(read_rules.error())));
  const codec::AttributeRules& rules = *read_rules;
  // The gate needs the rules only to be well formed; whether a path fell through was settled by
  // whoever built the records. The check runs even when there are no records.
  if (!rules.problems.empty()) {
    std::vector<std::string> lines;
    for (const codec::AttributeProblem& problem : rules.problems) {
      lines.push_back(codec::attribute_problem_line(problem));
    }
    return std::unexpected(
        cli_error_from_codec(codec::codec_errors::MalformedAttrs{std::move(lines)}));
  }
  // Without a base the manifest is empty, and every record counts as a new path.
  const codec::ManifestMap base = working_base_manifest(workspace).value_or(codec::ManifestMap{});

  PathVisibilities new_paths;
  std::vector<std::string> mis_sealed;
  std::vector<std::string> locked_out;
  for (const GateRecord& record : records) {
    // Bytes from before a pull are not what the user is sealing.
    if (is_stale_copy(workspace, record.path)) continue;
    // Nor are bytes a burn destroyed, which no capture records again.
    if (workspace.engine.burned_disk_paths.contains(record.path)) continue;
    const auto recorded = base.find(record.path);
    const bool in_base = recorded != base.end();
    // Comes before the skip of recorded paths, because a changed holder list can shut the author
    // out of a path the base already has. If the base restricts it to ann and the record to bob,
    // this identity could not read it before either, so that is no lockout.
    if (record.visibility.is_restricted()) {
      const bool could_read = !in_base || !recorded->second.visibility.is_restricted() ||
                              holders_admit(recorded->second.visibility, workspace.identity_name);
      if (could_read && !holders_admit(record.visibility, workspace.identity_name) &&
          !allows_path(allowances.lockout, record.path)) {
        locked_out.push_back(codec::to_slash_path(record.path));
      }
    }
    if (in_base) continue;
    new_paths.emplace_back(record.path, record.visibility);
    // A mis-seal needs all four: no rule chose the seal, the seal is Internal, the name looks like
    // a secret, and nobody allowed it. A matching rule or a holder list is enough to pass.
    if (record.fallthrough && record.visibility.is_internal() &&
        codec::looks_like_secret_path(record.path) &&
        !allows_path(allowances.reveal, record.path)) {
      mis_sealed.push_back(codec::to_slash_path(record.path));
    }
  }

  // Locked-out paths are left out of this refusal, so a user who fixes or allows the mis-seals can
  // meet the lockout on the next run.
  if (!mis_sealed.empty()) {
    return std::unexpected(
        cli_error_from_codec(codec::codec_errors::MisSeal{std::move(mis_sealed)}));
  }
  if (!locked_out.empty()) {
    return std::unexpected(cli_error_from_codec(
        codec::codec_errors::Lockout{std::move(locked_out), workspace.identity_name}));
  }
  return new_paths;
}

std::expected<std::vector<std::string>, CliError> signing_gates_for_version(
    const Workspace& workspace, const codec::ManifestMap& manifest, const Allowances& allowances) {
  const codec::ManifestMap base = working_base_manifest(workspace).value_or(codec::ManifestMap{});
  auto read_rules = attribute_rules_on_disk(workspace.root);
  if (!read_rules) return std::unexpected(cli_error(std::move(read_rules.error())));
  const codec::AttributeRules& rules = *read_rules;
  std::vector<GateRecord> records;
  std::vector<std::string> published;
  for (const auto& [path, entry] : manifest) {
    // The same address at the same path means the same object, which passes without a read. New
    // content, or a known object at a new path, is judged.
    if (const auto recorded = base.find(path);
        recorded != base.end() && recorded->second.address == entry.address) {
      continue;
    }
    auto visibility = core::object_visibility(workspace.engine, entry.address);
    // An object that cannot be read ends the run before any gate has judged, so the gates are not
    // given a partial list.
    if (!visibility) return std::unexpected(cli_error_from_codec(visibility.error()));
    auto is_published = core::object_is_published(workspace.engine, entry.address);
    if (!is_published) return std::unexpected(cli_error_from_codec(is_published.error()));
    if (*is_published) published.push_back(path);
    // Internal at a path the rules now seal otherwise was not chosen by a rule either.
    const bool fallthrough = codec::path_at_default_tier(rules, path) ||
                             !codec::visibility_for_path(rules, path).is_internal();
    // An Internal object at `b/.env` while the rules say restricted=me is marked as fallthrough,
    // so it needs the reveal allowance even though a rule names the path.
    records.push_back(GateRecord{path, std::move(*visibility), fallthrough});
  }
  // Only the refusal matters here; the new paths the gate answers are dropped. The publish gate is
  // asked after this one has passed.
  if (auto gated = mis_seal_gate(workspace, records, allowances); !gated) {
    return std::unexpected(std::move(gated.error()));
  }
  return publish_gate(workspace, std::move(published), allowances);
}

}  // namespace varn::work
