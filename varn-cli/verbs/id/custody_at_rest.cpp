// `id lock` and `id unlock --permanent`: custody at rest set, changed or removed. Each takes the
// store lock before it reads what lies at rest and holds it until its last write: `.varn/id`,
// the keyring and escrow of the store and of every registered lane's hold, and this machine's
// unlock session. A persist rewrites the same keyring and escrow under that lock, and two of these
// verbs interleaved step by step could leave `.varn/id` plain beside a keyring sealed to it.
//
// Locking encrypts `.varn/id` first and then seals the holds; unlocking opens and rewrites the
// holds first and writes `.varn/id` plain last. A run cut short thus leaves `.varn/id` encrypted
// beside holds partly plain and partly sealed: the passphrase opens that, and either verb run
// again finishes it. A plain `.varn/id` beside sealed holds (a writer that opened the store while
// the passphrase was still set can leave that) is read through the plain key, and
// `id unlock --permanent` finishes it instead of calling the repository passphrase-free.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-identity/custody_at_rest.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-identity/unlock_session.hpp"
#include "varn-work/base/codec_cli_error.hpp"

namespace varn::cli::verbs {

namespace {

// The store lock for the whole run. Nothing under it may persist: the lock is not re-entrant.
std::expected<core::StoreLock, CliError> take_store_lock(const Workspace& workspace) {
  auto lock = core::acquire_store_lock(workspace.layout);
  if (!lock) {
    return std::unexpected(cli_error_from_codec(core::store_lock_error(lock.error())));
  }
  return std::move(*lock);
}

// Whether `.varn/id` is encrypted, read under the lock. It must still hold the key the handle
// opened: a key another process put there since is never overwritten with the old one.
std::expected<bool, CliError> id_encrypted_at_rest(const Workspace& workspace,
                                                   const core::StoreLock& held) {
  if (!identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(no_keypair_error(workspace.store_dir, held));
  }
  auto text = identity::read_key_text(workspace.store_dir / "id");
  if (!text) return std::unexpected(identity_cli_error(text.error()));
  auto encrypted = identity::key_text_is_encrypted(text->view());
  if (!encrypted) return std::unexpected(identity_cli_error(encrypted.error()));
  codec::PublicKey on_disk{};
  if (*encrypted) {
    auto claimed = identity::read_id_pub_checked(workspace.store_dir);
    if (!claimed) return std::unexpected(cli_error(std::move(claimed.error())));
    on_disk = *claimed;
  } else {
    auto plain = identity::plain_keypair_from_text(text->view());
    if (!plain) return std::unexpected(identity_cli_error(plain.error()));
    on_disk = plain->public_key;
  }
  if (on_disk != workspace.keypair->public_key) {
    return std::unexpected(
        cli_error("another key was saved at .varn/id since this verb opened the repository — "
                  "nothing was rewritten; run it again"));
  }
  return *encrypted;
}

// The store's own hold, then every registered lane whose directory is still this store's lane,
// in the registry's order, each with the given custody. An entry whose directory now holds
// something else (another repository, or nothing) must not have that directory's key files
// rewritten for this identity.
std::vector<core::StoreLayout> custody_holds(const Workspace& workspace,
                                             const core::CustodyState& custody) {
  std::vector<core::StoreLayout> holds{workspace.layout};
  core::set_custody_state(holds.front(), custody);
  for (const core::LaneRecord& lane : core::load_lane_registry(workspace.layout)) {
    if (!core::is_store_lane_dir(workspace.store_dir, lane.path, lane.id)) continue;
    core::StoreLayout layout{workspace.store_dir, lane.path / ".varn", {}};
    core::set_custody_state(layout, custody);
    holds.push_back(std::move(layout));
  }
  return holds;
}

// Whether a keyring or escrow of the hold lies sealed. A file that cannot be read counts as
// sealed, so that the rewrite reports it instead of a refusal hiding it.
bool hold_has_sealed_file(const core::StoreLayout& hold) {
  const auto sealed_or_unreadable = [](const auto& on_disk) {
    return !std::holds_alternative<core::reseal::Missing>(on_disk) &&
           !std::holds_alternative<core::reseal::PlainFile>(on_disk);
  };
  return sealed_or_unreadable(core::read_keyring_for_reseal(core::keyring_path(hold))) ||
         sealed_or_unreadable(core::read_escrow_for_reseal(core::escrow_path(hold)));
}

// Runs the rewrite on each hold, keeping the lock fresh between them so that a run over many
// lanes is never taken for a dead holder's; the count of lanes rewritten, or the first failure.
template <class Rewrite>
std::expected<std::size_t, CliError> rewrite_holds(std::vector<core::StoreLayout>& holds,
                                                   core::StoreLock& lock, Rewrite&& rewrite) {
  for (core::StoreLayout& hold : holds) {
    if (auto done = rewrite(hold); !done) {
      return std::unexpected(cli_error_from_codec(done.error()));
    }
    (void)lock.refresh();
  }
  return holds.size() - 1;
}

}  // namespace

std::expected<LockedAtRest, CliError> lock_custody_at_rest(
    Workspace& workspace, const identity::NewCustodyPassphrase& passphrase) {
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));
  auto lock = take_store_lock(workspace);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto was_encrypted = id_encrypted_at_rest(workspace, *lock);
  if (!was_encrypted) return std::unexpected(std::move(was_encrypted.error()));

  if (auto saved =
          identity::encrypt_identity_at_rest(*workspace.keypair, workspace.store_dir,
                                             passphrase.passphrase.view(), workspace.identity_name);
      !saved) {
    return std::unexpected(cli_error(std::move(saved.error())));
  }
  (void)lock->refresh();
  const core::CustodyState unlocked = core::unlocked_custody(*workspace.keypair);
  core::set_custody_state(workspace.layout, unlocked);
  std::vector<core::StoreLayout> holds = custody_holds(workspace, unlocked);
  auto lanes = rewrite_holds(
      holds, *lock, [](core::StoreLayout& layout) { return core::seal_custody_files(layout); });
  if (!lanes) return std::unexpected(std::move(lanes.error()));

  // The session binds to the bytes of `.varn/id`, which nothing may replace before it is kept.
  auto session = identity::keep_session_after_lock(session_host(), workspace.store_dir,
                                                   *workspace.keypair, passphrase.from_env);
  if (!session) return std::unexpected(cli_error(std::move(session.error())));
  return LockedAtRest{*lanes, *was_encrypted, std::move(session->note)};
}

std::expected<UnlockedAtRest, CliError> unlock_custody_at_rest(Workspace& workspace) {
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));
  auto lock = take_store_lock(workspace);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto encrypted = id_encrypted_at_rest(workspace, *lock);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));

  // The handle's key opens every envelope, whatever custody the open found.
  const core::CustodyState unlocked = core::unlocked_custody(*workspace.keypair);
  std::vector<core::StoreLayout> holds = custody_holds(workspace, unlocked);
  if (!*encrypted && std::none_of(holds.begin(), holds.end(), hold_has_sealed_file)) {
    return std::unexpected(cli_error(
        "this repo has no custody passphrase — nothing to remove (`varn id lock` sets one)"));
  }
  auto lanes = rewrite_holds(
      holds, *lock, [](core::StoreLayout& layout) { return core::unseal_custody_files(layout); });
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  core::set_custody_state(workspace.layout, holds.front().custody);
  if (auto saved = identity::save_identity_plain_at_rest(*workspace.keypair, workspace.store_dir,
                                                         workspace.identity_name);
      !saved) {
    return std::unexpected(cli_error(std::move(saved.error())));
  }

  UnlockedAtRest done{*lanes, std::nullopt};
  if (auto removed = identity::remove_unlock_session(session_host(), workspace.keypair->public_key);
      !removed) {
    done.session_left = std::move(removed.error());
  }
  return done;
}

VerbResult id_lock(Workspace& workspace) {
  if (auto refused = refuse_in_lane(workspace, "`varn id lock`")) {
    return std::unexpected(*refused);
  }
  // Asked before the store lock is taken: other verbs wait on it while a prompt waits on a user.
  auto passphrase = identity::new_custody_passphrase(identity::terminal::stdin_is_terminal(),
                                                     identity::terminal::stdout_is_terminal(),
                                                     identity::terminal_prompt_reader());
  if (!passphrase) return std::unexpected(cli_error(std::move(passphrase.error())));
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));

  auto done = lock_custody_at_rest(workspace, *passphrase);
  if (!done) return std::unexpected(std::move(done.error()));

  std::string text =
      done->was_encrypted
          ? "custody passphrase changed (.varn/id re-encrypted)\n"
          : "custody locked at rest: .varn/id is passphrase-encrypted; keyring and escrow now hold "
            "envelopes sealed to your own key (ADR 0068)\n";
  if (done->lanes != 0) {
    text += fmt::format("  re-sealed the hold of {} registered lane(s)\n", done->lanes);
  }
  if (passphrase->from_env) text += "  passphrase taken from VARN_PASSPHRASE\n";
  text +=
      "  unlocked on this machine until `varn lock`; other machines unlock with VARN_PASSPHRASE "
      "or `varn unlock`\n";
  text +=
      "  ⚠ there is no recovery path: without the passphrase (or a `varn id export` backup) this "
      "repo's sealed content is unreadable\n";
  return text_outcome(std::move(text), std::move(done->session_note));
}

VerbResult id_unlock_permanent(Workspace& workspace) {
  if (auto refused = refuse_in_lane(workspace, "`varn id unlock --permanent`")) {
    return std::unexpected(*refused);
  }
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));
  auto done = unlock_custody_at_rest(workspace);
  if (!done) return std::unexpected(std::move(done.error()));

  std::string text =
      "custody passphrase removed: .varn/id and the keyring are plaintext at rest again\n";
  if (done->lanes != 0) {
    text += fmt::format("  rewrote the hold of {} registered lane(s)\n", done->lanes);
  }
  if (done->session_left) {
    text += "  ⚠ the unlock session file could not be removed (" + *done->session_left +
            ") — it is inert now, but delete it by hand\n";
  }
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
