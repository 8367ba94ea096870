// `varn unlock` and `varn lock`: start and end this machine's custody session for the identity.
// Both work on the store directory alone (a lane's is its primary's), without opening a handle,
// since a locked custody is exactly what a handle cannot open.

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-identity/unlock_session.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace fs = std::filesystem;

namespace {

// Works out, from the current directory, which store directory both verbs act on. A root that is
// found but has no `.varn` is refused here, so the callers can go straight to looking for key
// files. In a lane the pointer is followed, so lock and unlock reach the same key files from a
// lane as from its primary.
std::expected<fs::path, CliError> find_store_dir() {
  auto found = find_repo_root(".");
  if (!found) return std::unexpected(cli_error(std::move(found.error())));
  const fs::path marker = found->root / ".varn";
  std::error_code ec;
  // The `error_code` overload keeps `exists` from throwing; a path that cannot be examined gives
  // false and ends in the same refusal.
  if (!fs::exists(marker, ec)) {
    return std::unexpected(cli_error("not a varn repo here (no .varn/). Run `varn init` first."));
  }
  if (auto pointer = core::read_store_pointer(marker)) return *pointer;
  return marker;
}

constexpr std::string_view kOldFormatReplaced =
    "  replaced an old-format session file, which stored the passphrase itself — treat that "
    "passphrase as exposed if this config directory is synced or backed up\n";
constexpr std::string_view kOldFormatRemoved =
    "  it was an old-format session file, which stored the passphrase itself — treat that "
    "passphrase as exposed if this config directory is synced or backed up\n";

// Describes the session file as it stood when `read` was taken, so a caller has to read before it
// writes or removes the session.
bool old_format(const identity::SessionRead& read) {
  return read.kind == identity::SessionRead::Kind::kInvalid &&
         read.note == identity::SessionNote::kOldFormat;
}

}  // namespace

// Each step rules out a case the next cannot handle: no store, no key file, a key with no
// passphrase. A key that is not encrypted is a success with a message, not an error. The session
// is written last, after the passphrase has opened the key and the public half has been matched.
VerbResult run_unlock(const VerbArgs& /*args*/) {
  auto store = find_store_dir();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!identity::keypair_file_exists(*store)) {
    return std::unexpected(no_keypair_error(*store));
  }
  auto encrypted = identity::keypair_is_encrypted(*store);
  if (!encrypted) {
    return std::unexpected(cli_error(identity::identity_error_display(encrypted.error())));
  }
  if (!*encrypted) {
    return text_outcome(
        "this repo has no custody passphrase — nothing to unlock (`varn id lock` sets one)\n");
  }
  // The environment is asked first, so a prompt appears only when it gives nothing. Without a
  // terminal on stdin the verb then fails at once instead of waiting for input that cannot come.
  std::optional<identity::SecretText> passphrase = identity::passphrase_from_env();
  if (!passphrase) {
    if (!identity::terminal::stdin_is_terminal()) {
      return std::unexpected(cli_error(
          "no passphrase available: set VARN_PASSPHRASE or run `varn unlock` from a terminal"));
    }
    auto asked = identity::prompt_passphrase(identity::terminal_prompt_reader());
    if (!asked) return std::unexpected(cli_error(identity::identity_error_display(asked.error())));
    passphrase = std::move(*asked);
  }
  // Decrypting is the passphrase check itself, and the pair it yields is what the session is later
  // written from.
  auto keypair = identity::read_encrypted_key_file(*store / "id", passphrase->view());
  if (!keypair) return std::unexpected(cli_error("wrong passphrase for this repo's .varn/id"));
  // `varn lock` looks the session up by the key in `id.pub`, while this verb holds the key out of
  // `id`. Only when the two agree do both verbs mean the same session.
  auto claimed = identity::read_id_pub_checked(*store);
  if (!claimed) return std::unexpected(cli_error(std::move(claimed.error())));
  if (*claimed != keypair->public_key) {
    return std::unexpected(
        cli_error(".varn/id and .varn/id.pub name different keys — refusing to keep a session for "
                  "a key this repo does not claim"));
  }
  const identity::SessionHost host = session_host();
  // Must come before the write, which replaces the file; afterwards an old-format session could no
  // longer be recognised for the note.
  const identity::SessionRead before = identity::read_unlock_session(host, keypair->public_key);
  if (auto written = identity::write_unlock_session(host, *store, *keypair); !written) {
    return std::unexpected(cli_error(std::move(written.error())));
  }
  std::string text =
      "custody unlocked on this machine for this identity — every repo sharing this `.varn/id` "
      "opens until `varn lock` (there is no timeout; on Windows a reboot does not end it)\n";
  if (old_format(before)) text += kOldFormatReplaced;
  return text_outcome(std::move(text));
}

// Asks for no passphrase: the session is found by the public key in `id.pub`, so the private key
// never has to be opened. Running it twice is harmless, since a second run finds no session and
// still reports success.
VerbResult run_lock(const VerbArgs& /*args*/) {
  auto store = find_store_dir();
  if (!store) return std::unexpected(std::move(store.error()));
  if (!identity::keypair_file_exists(*store)) {
    return std::unexpected(cli_error("no identity keypair — nothing to lock"));
  }
  auto encrypted = identity::keypair_is_encrypted(*store);
  if (!encrypted) {
    return std::unexpected(cli_error(identity::identity_error_display(encrypted.error())));
  }
  if (!*encrypted) {
    return text_outcome(
        "this repo has no custody passphrase — nothing to lock (`varn id lock` sets one)\n");
  }
  auto claimed = identity::read_id_pub_checked(*store);
  if (!claimed) return std::unexpected(cli_error(std::move(claimed.error())));
  const identity::SessionHost host = session_host();
  const identity::SessionRead before = identity::read_unlock_session(host, *claimed);
  // Two answers in one: an error means the removal failed, while a false value means there was no
  // session to remove. Both true and false go on to the success text.
  auto removed = identity::remove_unlock_session(host, *claimed);
  if (!removed) return std::unexpected(cli_error(std::move(removed.error())));
  std::string text = *removed ? "custody locked: the unlock session on this machine is cleared\n"
                              : "custody locked (no unlock session existed on this machine)\n";
  if (*removed && old_format(before)) text += kOldFormatRemoved;
  // Clearing the session does not touch the environment, and `run_unlock` would take the
  // passphrase from there without asking, hence the warning.
  if (identity::passphrase_from_env()) {
    text +=
        "  ⚠ VARN_PASSPHRASE is still set in this environment — unset it, or this shell stays "
        "unlocked\n";
  }
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
