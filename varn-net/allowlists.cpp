/*
 * Collects public keys from repeated command-line flags, scanning the same words once per flag and
 * stopping at the first unusable operand. Words other than the scanned flag are passed over, not
 * refused. The push flag is scanned first, so when both flags are wrong its message is the one
 * returned.
 */
#include "varn-net/allowlists.hpp"

#include <fmt/format.h>

namespace varn::net {

namespace {

// Any flag other than `--allow-grant` gets the push text, so a third flag would need its own
// branch.
std::string_view allow_flag_policy(std::string_view flag) {
  if (flag == "--allow-grant")
    return "an unset grant allowlist falls back to the push allowlist (#621), so the separate set "
           "of depositors this flag was naming would silently not exist";
  return "an empty push allowlist is the OPEN relay — every validly signed push is accepted "
         "(#621), and the grant gate opens with it";
}

std::string no_key_given(std::string_view flag, std::string_view problem) {
  return fmt::format(
      "`{0}` was given no public key ({1}) — refusing, because {2}. A flag you typed is a flag "
      "you meant, and the empty parse inverts that intent rather than narrowing it.\n"
      "  Pass the key as the next argument — `{0} <pubkey>` — in 64 hex chars or the "
      "`ssh-ed25519 …` line `varn whoami --pubkey` prints.",
      flag, problem, allow_flag_policy(flag));
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::expected<std::optional<std::vector<codec::PublicKey>>, std::string> parse_allow_list(
    std::span<const std::string> words, std::string_view flag) {
  std::optional<std::vector<codec::PublicKey>> keys;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The length test keeps the index in range. The `=` is what separates `--allow=ab` from
    // `--allow-grant`, which also starts with `--allow` but has `-` at that place.
    if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') {
      const std::string_view value = word.substr(flag.size() + 1);
      return std::unexpected(no_key_given(
          flag, fmt::format("`{}={}` is one token; this parser reads two words", flag, value)));
    }
    if (word != flag) continue;
    if (i + 1 == words.size())
      return std::unexpected(no_key_given(flag, "it is the last argument"));
    const std::string_view next = words[i + 1];
    // Runs before the key parser, so in `--allow --dir d` the message names the missing key rather
    // than calling `--dir` a malformed one.
    if (next.starts_with("-"))
      return std::unexpected(
          no_key_given(flag, fmt::format("`{}` follows it, which is a flag, not a key", next)));
    if (is_blank(next)) return std::unexpected(no_key_given(flag, "its operand is empty"));
    auto key = codec::parse_public_key_arg(next);
    if (!key) return std::unexpected(std::move(key.error()));
    // Created with the first key, so a returned list is never empty and absence means just that
    // the flag did not occur.
    if (!keys) keys.emplace();
    keys->push_back(*key);
    ++i;
  }
  return keys;
}

std::expected<Allowlists, std::string> parse_allow_flags(std::span<const std::string> words) {
  Allowlists lists;
  auto push = parse_allow_list(words, "--allow");
  if (!push) return std::unexpected(std::move(push.error()));
  // An absent push list becomes an empty one, which is open. The grant list below keeps its
  // absence, since `effective_grant` falls back to the push list only then.
  if (*push) lists.push = std::move(**push);
  auto grant = parse_allow_list(words, "--allow-grant");
  if (!grant) return std::unexpected(std::move(grant.error()));
  lists.grant = std::move(*grant);
  return lists;
}

}  // namespace varn::net
