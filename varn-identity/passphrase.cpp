/*
 * Obtains passphrases by calling a PromptReader or reading the environment, and hands them on as
 * SecretText. A reader's error passes up as it is and ends the sequence, so no second question
 * follows a failed first one. Nothing is kept between calls. init_custody_passphrase chooses among
 * the sources: the environment, then the custody prompt, then none.
 */
#include "varn-identity/passphrase.hpp"

#include <cstdlib>

#include "varn-codec/plain_text.hpp"
#include "varn-identity/terminal.hpp"

namespace varn::identity {

PromptReader terminal_prompt_reader() {
  return [](std::string_view prompt) -> std::expected<SecretText, IdentityError> {
    auto line = terminal::read_hidden_line(prompt);
    if (!line) return std::unexpected(IdentityError::io(line.error()));
    return std::move(*line);
  };
}

std::expected<SecretText, IdentityError> prompt_passphrase(const PromptReader& read) {
  return read(kPassphrasePrompt);
}

std::expected<SecretText, IdentityError> prompt_new_passphrase(const PromptReader& read) {
  auto first = read(kExportPassphrasePrompt);
  if (!first) return first;
  auto second = read(kConfirmPassphrasePrompt);
  if (!second) return second;
  // Tested before emptiness, so "a" then "" is a mismatch; past this point both answers are equal,
  // and checking the first for emptiness covers both.
  if (!(*first == *second))
    return std::unexpected(IdentityError::key_format("passphrases do not match"));
  if (first->empty())
    return std::unexpected(IdentityError::key_format("passphrase must not be empty"));
  return first;
}

std::expected<std::optional<SecretText>, IdentityError> prompt_custody_passphrase(
    const PromptReader& read) {
  auto first = read(kCustodyPassphrasePrompt);
  if (!first) return std::unexpected(first.error());
  if (first->empty()) return std::optional<SecretText>();
  auto second = read(kConfirmPassphrasePrompt);
  if (!second) return std::unexpected(second.error());
  if (!(*first == *second))
    return std::unexpected(IdentityError::key_format("passphrases do not match"));
  return std::optional<SecretText>(std::move(*first));
}

std::optional<SecretText> passphrase_from_env() {
  const char* value = std::getenv("VARN_PASSPHRASE");
  // The null test comes first because building a std::string from null is undefined.
  if (!value || !*value) return std::nullopt;
  SecretText text{std::string(value)};
  if (!codec::is_valid_utf8(text.view())) return std::nullopt;
  return text;
}

std::expected<std::optional<SecretText>, IdentityError> init_custody_passphrase(
    const NewRepoPassphraseSource& source) {
  // A value that is not UTF-8 counts as unset here, so the prompt can still follow.
  if (auto env = passphrase_from_env()) return std::optional<SecretText>(std::move(*env));
  if (source.stdin_is_terminal && source.stdout_is_terminal && source.has_machine_token)
    return prompt_custody_passphrase(source.read);
  return std::optional<SecretText>();
}

}  // namespace varn::identity
