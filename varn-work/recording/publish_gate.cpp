/*
 * Sorts the paths a version would publish by what the base version already records about them,
 * then answers with the consented ones or with a refusal. What the store holds for a path is
 * looked at before the user's allowances, so consent cannot override an embargo or an unreadable
 * seal. Refusals wait until the loop has ended, so one message names each path turned down for
 * that reason.
 */
#include "varn-work/recording/publish_gate.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/secret_names.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

bool consented(const Allowances& allowances, std::string_view path) {
  if (!allows_path(allowances.publish, path)) return false;
  // A secret-shaped name must be in both lists: `config/.env` with publish alone is turned down,
  // while `new.txt` needs publish only.
  return !codec::looks_like_secret_path(path) || allows_path(allowances.reveal, path);
}

}  // namespace

std::optional<codec::ManifestMap> working_base_manifest(const Workspace& workspace) {
  // Left empty when the slot holds no version, so the position's tip or heads decide; with a
  // working version, its first parent is the base.
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  const std::optional<codec::Oid> base = resolve_change(workspace, working);
  if (!base) return std::nullopt;
  return workspace.engine.graph_manifest(*base);
}

std::expected<std::vector<std::string>, CliError> publish_gate(const Workspace& workspace,
                                                               std::vector<std::string> candidates,
                                                               const Allowances& allowances) {
  const core::Engine& engine = workspace.engine;
  const std::optional<codec::ManifestMap> base = working_base_manifest(workspace);

  std::vector<std::string> embargoed;
  std::vector<std::string> unreadable;
  std::vector<std::string> unconsented;
  std::vector<std::string> result;
  for (std::string& candidate : candidates) {
    // With no base, or no entry in it, there is no recorded seal to check and consent alone
    // decides.
    if (base) {
      if (auto entry = base->find(candidate); entry != base->end()) {
        // A failed published lookup counts as not published, so the path goes on to the stricter
        // checks instead of dropping out of the result.
        const codec::Oid& address = entry->second.address;
        // Already on the world: publishing it again reveals nothing new.
        if (core::object_is_published(engine, address).value_or(false)) continue;
        auto recorded = core::object_visibility(engine, address);
        if (!recorded) {
          // A seal this position cannot read might record an embargo: never treat it as safe.
          unreadable.push_back(fmt::format("{} ({})", codec::to_slash_path(candidate),
                                           codec::codec_error_display(recorded.error())));
          continue;
        }
        // No time is taken into account: an embargo refuses even after its reveal time has passed.
        if (recorded->is_embargoed()) {
          embargoed.push_back(codec::to_slash_path(candidate));
          continue;
        }
      }
    }
    if (consented(allowances, candidate)) {
      result.push_back(std::move(candidate));
    } else {
      unconsented.push_back(codec::to_slash_path(candidate));
    }
  }

  // One refusal is reported at a time, and any refusal discards the consented paths too. Missing
  // consent comes last because it is the one the allowances can cure.
  if (!embargoed.empty()) {
    return std::unexpected(
        cli_error(fmt::format("refusing to publish embargoed content (it would break the "
                              "embargo): {}. Lift the embargo first.",
                              fmt::join(embargoed, ", "))));
  }
  if (!unreadable.empty()) {
    return std::unexpected(cli_error(
        fmt::format("refusing to publish content whose seal this position cannot read, so the "
                    "embargo it records cannot be checked: {}. `varn verify` tells a missing "
                    "object from a damaged one.",
                    fmt::join(unreadable, ", "))));
  }
  if (!unconsented.empty()) {
    return std::unexpected(
        cli_error_from_codec(codec::codec_errors::Publish{std::move(unconsented)}));
  }
  return result;
}

}  // namespace varn::work
