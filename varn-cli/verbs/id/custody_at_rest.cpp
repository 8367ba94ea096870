// `id lock` and `id unlock --permanent`: custody at rest set, changed or removed. Locking
// encrypts `.varn/id` first and then seals the keyring and escrow of the store and of every
// registered lane's hold; unlocking opens and rewrites those files first and writes `.varn/id`
// plain last, so a run cut short never leaves sealed files without a key that opens them. Each
// hold is rewritten under the store lock, as a persist writes it.

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include "varn-cli/codec_cli_error.hpp"
#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-identity/custody_at_rest.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-identity/unlock_session.hpp"

namespace varn::cli::verbs {

namespace {

// The layout through which a registered lane's own `keyring` and `escrow` are read and written:
// the shared store, the lane's `.varn` as the position, and the given custody.
core::StoreLayout lane_hold_layout(const Workspace& workspace, const core::LaneRecord& lane,
                                   const core::CustodyState& custody) {
  core::StoreLayout layout{workspace.store_dir, lane.path / ".varn", {}};
  core::set_custody_state(layout, custody);
  return layout;
}

// Runs one hold's keyring-and-escrow rewrite under the store lock. A persist rewrites the same
// files under it, and a read-and-rewrite interleaved with one would drop the keys the other
// wrote. The lock is not re-entrant and other verbs wait on it, so it covers this rewrite alone.
template <class Rewrite>
std::expected<void, CliError> rewrite_under_store_lock(core::StoreLayout& layout,
                                                       Rewrite&& rewrite) {
  auto lock = core::acquire_store_lock(layout);
  if (!lock) {
    return std::unexpected(cli_error_from_codec(core::io_error_backend(lock.error().error)));
  }
  if (auto done = rewrite(layout); !done) {
    return std::unexpected(cli_error_from_codec(done.error()));
  }
  return {};
}

// Runs the rewrite on the store's own hold, then on every registered lane whose directory is
// still this store's lane, in the registry's order; the count of lanes rewritten, or the first
// failure.
template <class Rewrite>
std::expected<std::size_t, CliError> rewrite_holds(Workspace& workspace,
                                                   const core::CustodyState& custody,
                                                   Rewrite&& rewrite) {
  if (auto done = rewrite_under_store_lock(workspace.layout, rewrite); !done) {
    return std::unexpected(std::move(done.error()));
  }
  std::size_t count = 0;
  for (const core::LaneRecord& lane : core::load_lane_registry(workspace.layout)) {
    // An entry whose directory now holds something else (another repository, or nothing) must
    // not have that directory's key files sealed to this identity.
    if (!core::is_store_lane_dir(workspace.store_dir, lane.path, lane.id)) continue;
    core::StoreLayout layout = lane_hold_layout(workspace, lane, custody);
    if (auto done = rewrite_under_store_lock(layout, rewrite); !done) {
      return std::unexpected(std::move(done.error()));
    }
    ++count;
  }
  return count;
}

}  // namespace

std::expected<std::size_t, CliError> lock_custody_at_rest(Workspace& workspace,
                                                          std::string_view passphrase) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));
  if (auto saved = identity::encrypt_identity_at_rest(*workspace.keypair, workspace.store_dir,
                                                      passphrase, workspace.identity_name);
      !saved) {
    return std::unexpected(cli_error(std::move(saved.error())));
  }
  const core::CustodyState unlocked = core::unlocked_custody(*workspace.keypair);
  core::set_custody_state(workspace.layout, unlocked);
  return rewrite_holds(workspace, unlocked,
                       [](core::StoreLayout& layout) { return core::seal_custody_files(layout); });
}

std::expected<std::size_t, CliError> unlock_custody_at_rest(Workspace& workspace) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));
  if (workspace.layout.custody.mode != core::CustodyMode::kUnlocked) {
    return std::unexpected(cli_error(
        "this repo has no custody passphrase — nothing to remove (`varn id lock` sets one)"));
  }
  const core::CustodyState unlocked = workspace.layout.custody;
  auto count = rewrite_holds(workspace, unlocked, [](core::StoreLayout& layout) {
    return core::unseal_custody_files(layout);
  });
  if (!count) return count;
  if (auto saved = identity::save_identity_plain_at_rest(*workspace.keypair, workspace.store_dir,
                                                         workspace.identity_name);
      !saved) {
    return std::unexpected(cli_error(std::move(saved.error())));
  }
  return count;
}

VerbResult id_lock(Workspace& workspace) {
  if (auto refused = refuse_in_lane(workspace, "`varn id lock`")) {
    return std::unexpected(*refused);
  }
  const auto was_encrypted = identity::keypair_is_encrypted(workspace.store_dir);
  const bool already_locked = was_encrypted && *was_encrypted;

  auto passphrase = identity::new_custody_passphrase(identity::terminal::stdin_is_terminal(),
                                                     identity::terminal::stdout_is_terminal(),
                                                     identity::terminal_prompt_reader());
  if (!passphrase) return std::unexpected(cli_error(std::move(passphrase.error())));
  const bool from_env = passphrase->from_env;
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));

  auto lanes = lock_custody_at_rest(workspace, passphrase->passphrase.view());
  if (!lanes) return std::unexpected(std::move(lanes.error()));

  auto session = identity::keep_session_after_lock(session_host(), workspace.store_dir,
                                                   *workspace.keypair, from_env);
  if (!session) return std::unexpected(cli_error(std::move(session.error())));

  std::string text =
      already_locked
          ? "custody passphrase changed (.varn/id re-encrypted)\n"
          : "custody locked at rest: .varn/id is passphrase-encrypted; keyring and escrow now hold "
            "envelopes sealed to your own key (ADR 0068)\n";
  if (*lanes != 0) text += fmt::format("  re-sealed the hold of {} registered lane(s)\n", *lanes);
  if (from_env) text += "  passphrase taken from VARN_PASSPHRASE\n";
  text +=
      "  unlocked on this machine until `varn lock`; other machines unlock with VARN_PASSPHRASE "
      "or `varn unlock`\n";
  text +=
      "  ⚠ there is no recovery path: without the passphrase (or a `varn id export` backup) this "
      "repo's sealed content is unreadable\n";
  return text_outcome(std::move(text), std::move(session->note));
}

VerbResult id_unlock_permanent(Workspace& workspace) {
  if (auto refused = refuse_in_lane(workspace, "`varn id unlock --permanent`")) {
    return std::unexpected(*refused);
  }
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));
  auto lanes = unlock_custody_at_rest(workspace);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  const auto removed =
      identity::remove_unlock_session(session_host(), workspace.keypair->public_key);

  std::string text =
      "custody passphrase removed: .varn/id and the keyring are plaintext at rest again\n";
  if (*lanes != 0) text += fmt::format("  rewrote the hold of {} registered lane(s)\n", *lanes);
  if (!removed) {
    text += "  ⚠ the unlock session file could not be removed (" + removed.error() +
            ") — it is inert now, but delete it by hand\n";
  }
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
