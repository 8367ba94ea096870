// `id export`, `id import`, `id recover` and `id phrase`: the key carried to a file, back from
// one, rebuilt from its 24 words, or shown as them.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/mnemonic.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/phrase_input.hpp"
#include "varn-identity/secret_text.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kKeypairExists =
    "a keypair already exists at .varn/id — remove it first if you want to replace it";

std::string_view export_target_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

bool export_path_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  auto p = path.begin();
  for (auto d = base.begin(); d != base.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The export file replaces whatever file the name holds, by a rename: only a regular file may
// stand there, and never one of the store's own (an export over `.varn/id` would leave an
// encrypted key beside a plain keyring). Judged before any passphrase is asked for.
std::optional<CliError> refuse_export_target(const Workspace& workspace, const std::string& file) {
  const std::string shown = cage_control_chars(file);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return cli_error(fmt::format(
          "refusing to export to {}: it is a symbolic link, and the key is written neither "
          "through one nor in its place — name the file itself",
          shown));
    }
    if (!S_ISREG(st.st_mode)) {
      return cli_error(fmt::format(
          "refusing to export to {}: it is {}, not a regular file — name a new file, or a "
          "regular file to replace",
          shown, export_target_kind(st.st_mode)));
    }
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(
      std::filesystem::absolute(std::filesystem::path(file), ec).parent_path(), ec);
  if (ec) return std::nullopt;  // the write reports what is wrong with the path
  for (const std::filesystem::path& store :
       {workspace.store_dir, workspace.layout.store_dir, workspace.layout.position_dir}) {
    if (!store.empty() && export_path_within(folder, store)) {
      return cli_error(fmt::format(
          "refusing to export to {}: it lies inside the store directory {}, whose files only "
          "varn writes — export to a file outside it",
          shown, store.string()));
    }
  }
  // Another repository's store is no safer a target than this one's: an export over its `id`
  // would put this key, sealed, in place of that repository's own.
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : folder) {
    prefix /= part;
    if (part == ".varn") {
      return cli_error(fmt::format(
          "refusing to export to {}: it lies inside the store directory {}, whose files only "
          "varn writes — export to a file outside it",
          shown, prefix.string()));
    }
  }
  // Sealed by a passphrase or not, the key file would be taken in by the next capture as
  // `internal` content and served by every relay, leaving only the passphrase between anybody
  // and the key.
  auto where = work::judge_written_destination(
      work::working_trees_over_store(workspace.root, workspace.layout), workspace.layout.store_dir,
      file);
  if (where && where->kind == work::WrittenDestination::Kind::kCaptured) {
    return cli_error(fmt::format(
        "refusing to export to {}: it lies inside {}, and the next capture would record the "
        "exported key as `internal` content that every relay you push to serves — export to a "
        "file outside the repository, or where `.varnignore` excludes it",
        shown, work::captured_tree_phrase(*where)));
  }
  return std::nullopt;
}

// Saves the key plain as this repository's identity and reads its `id.pub` line back, under the
// store lock: a key another process saved since the first look is refused, never replaced, and
// `id` and `id.pub` always come from one key.
std::expected<std::string, CliError> save_new_keypair(const Workspace& workspace,
                                                      const codec::IdentityKeypair& keypair) {
  auto lock = lock_key_files(workspace);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(cli_error(std::string(kKeypairExists)));
  }
  if (auto saved = identity::save_keypair_plain(keypair, workspace.store_dir,
                                                identity::key_comment(workspace.identity_name));
      !saved) {
    return std::unexpected(identity_cli_error(saved.error()));
  }
  return read_id_pub_line(workspace.store_dir);
}

std::expected<identity::SecretText, identity::IdentityError> export_passphrase() {
  if (auto env = identity::passphrase_from_env()) return std::move(*env);
  return identity::prompt_new_passphrase(identity::terminal_prompt_reader());
}

std::expected<identity::SecretText, identity::IdentityError> import_passphrase() {
  if (auto env = identity::passphrase_from_env()) return std::move(*env);
  return identity::prompt_passphrase(identity::terminal_prompt_reader());
}

}  // namespace

VerbResult id_export(Workspace& workspace, const std::string& file) {
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));
  if (auto refused = refuse_export_target(workspace, file)) return std::unexpected(*refused);
  // VARN_PASSPHRASE answers here as it does for every other verb that needs one, so a script or
  // a machine without a terminal can carry its identity away too.
  auto passphrase = export_passphrase();
  if (!passphrase) return std::unexpected(identity_cli_error(passphrase.error()));
  // Judged again: the prompt may have waited long enough for the path to change.
  if (auto refused = refuse_export_target(workspace, file)) return std::unexpected(*refused);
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
  // A repository made to receive this key already holds the one `init` minted; the way through
  // is named, with what it costs, since that key goes for good unless it was exported.
  if (identity::keypair_file_exists(workspace.store_dir)) {
    // A locked keyring is sealed to the key being replaced: it is opened for good first, or the
    // repository would not open under the imported one.
    const bool locked = identity::keypair_is_encrypted(workspace.store_dir).value_or(false);
    return std::unexpected(cli_error(fmt::format(
        "{}\n  to take the imported key in its place (say in a repo `varn init` just made for "
        "it): {}remove .varn/id, then run `varn id import {}` again{}. The key there now is "
        "gone for good unless `varn id export <other-file>` copied it first, and grants sealed "
        "to it no longer open here",
        kKeypairExists, locked ? "run `varn id unlock --permanent`, " : "",
        cage_control_chars(file),
        locked ? " (and `varn id lock` to lock custody under the imported key)" : "")));
  }
  // A file that cannot be an export file is refused before anyone types a passphrase for it.
  auto text = identity::read_export_file(file);
  if (!text) return std::unexpected(identity_cli_error(text.error()));
  auto passphrase = import_passphrase();
  if (!passphrase) return std::unexpected(identity_cli_error(passphrase.error()));
  auto keypair = identity::decrypt_key_text(text->view(), passphrase->view());
  if (!keypair) return std::unexpected(identity_cli_error(keypair.error()));
  auto line = save_new_keypair(workspace, *keypair);
  if (!line) return std::unexpected(std::move(line.error()));
  return text_outcome(
      fmt::format("imported identity keypair\npublic key: {}\n", cage_control_chars(*line)));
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
  auto line = save_new_keypair(workspace, keypair);
  if (!line) return std::unexpected(std::move(line.error()));
  return text_outcome(fmt::format(
      "recovered identity keypair from the 24-word phrase\npublic key: {}\n  verify this matches "
      "the account page's key before granting it anything\n",
      cage_control_chars(*line)));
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
  if (!workspace.keypair) return std::unexpected(no_keypair_error(workspace.store_dir));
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
