#pragma once
// Where passphrases come from: the VARN_PASSPHRASE variable (scripts and tests) or a no-echo
// prompt on the terminal. Every prompt goes through a reader so that the rules around it (a
// confirmation, refusing an empty answer) can be tested without a terminal.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "varn-identity/identity_error.hpp"
#include "varn-identity/secret_text.hpp"

namespace varn::identity {

inline constexpr std::string_view kPassphrasePrompt = "Enter passphrase: ";
inline constexpr std::string_view kExportPassphrasePrompt = "Enter export passphrase: ";
inline constexpr std::string_view kConfirmPassphrasePrompt = "Confirm passphrase: ";
inline constexpr std::string_view kCustodyPassphrasePrompt =
    "Custody passphrase (optional — encrypts .varn/id and seals the keyring at rest; Enter for "
    "none): ";

// Asks one question without echo; Io with the terminal's error text on failure.
using PromptReader = std::function<std::expected<SecretText, IdentityError>(std::string_view)>;

// The controlling terminal.
PromptReader terminal_prompt_reader();

// "Enter passphrase: ".
std::expected<SecretText, IdentityError> prompt_passphrase(const PromptReader& read);
// "Enter export passphrase: ", then "Confirm passphrase: "; two different answers are refused
// first, then an empty one.
std::expected<SecretText, IdentityError> prompt_new_passphrase(const PromptReader& read);
// The custody question; an empty answer is none and nothing more is asked, any other answer is
// confirmed.
std::expected<std::optional<SecretText>, IdentityError> prompt_custody_passphrase(
    const PromptReader& read);

// VARN_PASSPHRASE when it is set, UTF-8 and not empty.
std::optional<SecretText> passphrase_from_env();

// What decides the custody passphrase of a repository being created.
struct NewRepoPassphraseSource {
  bool stdin_is_terminal = false;
  bool stdout_is_terminal = false;
  // Whether this machine has a token, so that an unlock session can be kept after the prompt.
  bool has_machine_token = false;
  PromptReader read;
};
// VARN_PASSPHRASE when set and not empty; else, only with both streams on a terminal and a
// machine token, the custody prompt (an empty answer is none); else none: a piped or scripted
// creation is never prompted.
std::expected<std::optional<SecretText>, IdentityError> init_custody_passphrase(
    const NewRepoPassphraseSource& source);

}  // namespace varn::identity
