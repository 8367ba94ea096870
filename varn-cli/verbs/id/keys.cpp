// `id export`, `id import`, `id recover` and `id phrase`: the key carried to a file, back from
// one, rebuilt from its 24 words, or shown as them.

#include <fmt/format.h>

#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/mnemonic.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/phrase_input.hpp"
#include "varn-identity/secret_text.hpp"
#include "varn-identity/terminal.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kKeypairExists =
    "a keypair already exists at .varn/id — remove it first if you want to replace it";

}  // namespace

VerbResult id_export(Workspace& workspace, const std::string& file) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));
  auto passphrase = identity::prompt_new_passphrase(identity::terminal_prompt_reader());
  if (!passphrase) return std::unexpected(identity_cli_error(passphrase.error()));
  if (auto written =
          identity::write_encrypted_private_key(*workspace.keypair, file, passphrase->view(),
                                                identity::key_comment(workspace.identity_name));
      !written) {
    return std::unexpected(identity_cli_error(written.error()));
  }
  return text_outcome(fmt::format(
      "exported identity to {0} (passphrase-encrypted)\n  move this file to your other machine "
      "and run `varn id import {0}`\n",
      file));
}

VerbResult id_import(Workspace& workspace, const std::string& file) {
  if (identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(cli_error(std::string(kKeypairExists)));
  }
  // A file that cannot be an export file is refused before anyone types a passphrase for it.
  auto text = identity::read_export_file(file);
  if (!text) return std::unexpected(identity_cli_error(text.error()));
  auto passphrase = identity::prompt_passphrase(identity::terminal_prompt_reader());
  if (!passphrase) return std::unexpected(identity_cli_error(passphrase.error()));
  auto keypair = identity::decrypt_key_text(text->view(), passphrase->view());
  if (!keypair) return std::unexpected(identity_cli_error(keypair.error()));
  if (auto saved = identity::save_keypair_plain(*keypair, workspace.store_dir,
                                                identity::key_comment(workspace.identity_name));
      !saved) {
    return std::unexpected(identity_cli_error(saved.error()));
  }
  auto line = read_id_pub_line(workspace.store_dir);
  if (!line) return std::unexpected(std::move(line.error()));
  return text_outcome(fmt::format("imported identity keypair\npublic key: {}\n", *line));
}

VerbResult id_recover(Workspace& workspace) {
  if (identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(cli_error(std::string(kKeypairExists)));
  }
  auto phrase = identity::read_phrase_from_stdin();
  if (!phrase) return std::unexpected(cli_error(std::move(phrase.error())));
  auto seed = identity::phrase_to_key(phrase->view());
  if (!seed) return std::unexpected(cli_error(identity::mnemonic_error_display(seed.error())));
  const codec::IdentityKeypair keypair = identity::keypair_from_seed(*seed);
  if (auto saved = identity::save_keypair_plain(keypair, workspace.store_dir,
                                                identity::key_comment(workspace.identity_name));
      !saved) {
    return std::unexpected(identity_cli_error(saved.error()));
  }
  auto line = read_id_pub_line(workspace.store_dir);
  if (!line) return std::unexpected(std::move(line.error()));
  return text_outcome(fmt::format(
      "recovered identity keypair from the 24-word phrase\npublic key: {}\n  verify this matches "
      "the account page's key before granting it anything\n",
      *line));
}

VerbResult id_phrase(Workspace& workspace) {
  if (!identity::terminal::stdout_is_terminal()) {
    return std::unexpected(cli_error(
        "refusing to print a recovery phrase to something that is not a terminal: those 24 words "
        "ARE this repo's private key, and a redirect, a pipe or a captured subprocess writes them "
        "into a file, a log or another program's buffer. Run `varn id phrase` from a terminal and "
        "read it off the screen — there is no flag to override this, and no non-interactive "
        "route, on purpose."));
  }
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kNoKeypair)));
  identity::SecretText phrase(identity::key_to_phrase(
      std::span<const std::uint8_t, 32>(workspace.keypair->seed.data(), 32)));
  std::string text =
      "your identity's 24-word recovery phrase — the private key at .varn/id, written as "
      "words:\n";
  text += fmt::format("\n  {}\n\n", phrase.view());
  text +=
      "  anyone who reads these words is this identity. Nothing wrote them down: not the op log, "
      "not a file, not your shell history — only this terminal.\n";
  text +=
      "  `varn id recover` rebuilds exactly this keypair from them, in a repo it can already "
      "open.\n";
  text +=
      "  ⚠ this is NOT a backup of your work, and NOT a way onto a second machine. Your identity "
      "is the file .varn/id inside this repo: if the repo survives, so does the key, and if the "
      "repo is gone these words re-mint a keypair with nothing left to open. The backup is `varn "
      "id export <file>`, and that same file is how you carry this identity to another machine — "
      "`varn id import <file>` there.\n";
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
