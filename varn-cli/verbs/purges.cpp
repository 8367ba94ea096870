#include "varn-cli/verbs/purges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/store/object_store.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/grant_listings.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// The typed key in the one form that names a burner's directory: 64 lower-case hex digits. Only
// this form ever becomes part of a path.
std::expected<std::string, CliError> purges_burner_hex(std::string_view key_text) {
  if (auto name = core::quarantine_key_name(key_text)) return std::move(*name);
  return std::unexpected(cli_error(
      fmt::format("expected a 64-character hex pubkey, got '{}'", cage_control_chars(key_text))));
}

// The burner's held requests as the listing shows them: what is not listed is never touched.
std::expected<std::vector<core::HeldPurge>, CliError> purges_of_burner(const Workspace& workspace,
                                                                       const std::string& hex) {
  std::vector<core::HeldPurge> selected;
  for (core::HeldPurge& held : core::held_purge_requests(workspace.layout)) {
    if (held.burner == hex) selected.push_back(std::move(held));
  }
  if (selected.empty()) {
    return std::unexpected(cli_error(fmt::format("no quarantined purge requests from {}", hex)));
  }
  return selected;
}

std::expected<void, CliError> purges_register_peer(const Workspace& workspace,
                                                   const std::string& hex) {
  // The hex was checked to be 64 digits before it got here.
  const codec::PublicKey key = codec::parse_hex_id<codec::PublicKey>(hex).value();
  auto line = identity::ed25519_to_openssh_line(key);
  if (!line) return std::unexpected(cli_error(identity::identity_error_display(line.error())));
  return update_peer_registry(workspace.layout, [&](identity::PeerRegistry& registry) {
    identity::registry_insert(registry, hex, *line);
  });
}

// A fresh handle on the same repository, so the trust policy is built over the peers as they now
// stand; the verb keeps its clock.
std::expected<void, CliError> purges_reopen(Workspace& workspace) {
  auto fresh = open_workspace(workspace.root,
                              core::VerbClock{workspace.recorded_now, workspace.now}, true, true);
  if (!fresh) return std::unexpected(cli_error(std::move(fresh.error()), "no_repo"));
  fresh->found_from = workspace.found_from;
  workspace = std::move(*fresh);
  return {};
}

bool purges_target_is_packed(const Workspace& workspace, const codec::Oid& target) {
  return workspace.engine.objects().held_in_pack(target);
}

void purges_not_honored(const std::string& name, std::string_view why) {
  write_stderr_line(fmt::format("varn: could not honor purge {}: {}", name, why));
}

}  // namespace

std::expected<std::string, CliError> list_held_purges(const Workspace& workspace) {
  std::vector<HeldBurnRow> rows;
  for (core::HeldPurge& held : core::held_purge_requests(workspace.layout)) {
    rows.push_back({std::move(held.burner), std::move(held.name), held.received_at});
  }
  return render_held_burns(rows);
}

std::expected<std::string, CliError> trust_held_purges(Workspace& workspace,
                                                       std::string_view key_text) {
  auto hex = purges_burner_hex(key_text);
  if (!hex) return std::unexpected(std::move(hex.error()));
  auto selected = purges_of_burner(workspace, *hex);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (auto registered = purges_register_peer(workspace, *hex); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  std::string text = fmt::format("registered peer '{}'\n", *hex);
  if (auto reopened = purges_reopen(workspace); !reopened) {
    return std::unexpected(std::move(reopened.error()));
  }

  // A save stopped at a packed target has already written that target's tombstone, and every
  // later save stops there too until `varn gc --pack`: the targets stored loose go first, so one
  // packed target cannot cost the others their honouring.
  std::stable_partition(selected->begin(), selected->end(), [&](const core::HeldPurge& held) {
    return !purges_target_is_packed(workspace, held.record.target);
  });
  std::size_t honored = 0;
  bool tombstoned = false;
  for (const core::HeldPurge& held : *selected) {
    const std::uint8_t answer = core::accept_purge(workspace.engine, held.record);
    if (answer != 3) {
      purges_not_honored(
          held.name,
          fmt::format("refusing to honor this purge request ({}): its signature or the current "
                      "trust policy still rejects it",
                      codec::purge_verdict_name(static_cast<codec::PurgeVerdict>(answer))));
      continue;
    }
    if (auto persisted = persist_position(workspace); !persisted) {
      purges_not_honored(held.name, persisted.error().message);
      // The failed request must not ride along with the next one's save: start again from what
      // the store holds, which tells whether its tombstone was already written.
      if (auto reopened = purges_reopen(workspace); !reopened) {
        return std::unexpected(std::move(reopened.error()));
      }
      if (workspace.engine.burn.contains(held.record.target)) tombstoned = true;
      continue;
    }
    // Both names come from the listing, so the removal stays inside the burner's directory.
    core::drop_held_purge(workspace.layout, held.burner, held.name);
    text += fmt::format("  destroyed {} (requested at {})\n", held.name, held.received_at);
    ++honored;
  }
  text +=
      fmt::format("honored {}/{} held burn request(s) from {}\n", honored, selected->size(), *hex);
  if (honored > 0) {
    text +=
        "  those bytes are gone from this machine; the change graph is untouched, so `surface` "
        "labels the paths burned rather than failing.\n";
  }
  // A tombstone on disk is forward-only whether or not its bytes could be deleted yet, so the
  // barrier stands for it too.
  if (honored > 0 || tombstoned) {
    record_workspace_op(workspace, "purges",
                        fmt::format("purges --trust {} ({} honored)", *hex, honored), true);
  }
  return text;
}

std::expected<std::string, CliError> discard_held_purges(Workspace& workspace,
                                                         std::string_view key_text) {
  auto hex = purges_burner_hex(key_text);
  if (!hex) return std::unexpected(std::move(hex.error()));
  auto selected = purges_of_burner(workspace, *hex);
  if (!selected) return std::unexpected(std::move(selected.error()));
  for (const core::HeldPurge& held : *selected) {
    core::drop_held_purge(workspace.layout, held.burner, held.name);
  }
  return fmt::format("discarded {} held burn request(s) from {} — nothing was destroyed\n",
                     selected->size(), *hex);
}

namespace verbs {

VerbResult run_purges(const VerbArgs& args) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::optional<std::string> trust = args.flag_value("--trust").get();
  const std::optional<std::string> discard = args.flag_value("--discard").get();
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  std::expected<std::string, CliError> text = trust     ? trust_held_purges(*workspace, *trust)
                                              : discard ? discard_held_purges(*workspace, *discard)
                                                        : list_held_purges(*workspace);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace verbs

}  // namespace varn::cli
