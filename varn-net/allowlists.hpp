#pragma once
// Who may push to a relay, read from it and deposit grants in its mailbox: two lists of Ed25519
// public keys given on the `serve` command line, fixed for the life of the server. An empty push
// list is the open relay.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::net {

struct Allowlists {
  // In the order given, duplicates kept; empty means open.
  std::vector<codec::PublicKey> push;
  // Absent when no `--allow-grant` was given: the push list stands in for it.
  std::optional<std::vector<codec::PublicKey>> grant;

  bool open() const { return push.empty(); }
  // The list grant deposits are checked against.
  std::span<const codec::PublicKey> effective_grant() const { return grant ? *grant : push; }
  bool operator==(const Allowlists&) const = default;
};

// Scans the verb's words for one flag ("--allow" or "--allow-grant"): absent when it never
// occurs, else every key it was given, in order. A flag without a usable operand (the last word,
// a flag after it, an empty word, or the flag and its value in one token) is refused with the
// policy text that says what the empty list would have meant; a key that does not parse is
// refused with `parse_public_key_arg`'s own message.
std::expected<std::optional<std::vector<codec::PublicKey>>, std::string> parse_allow_list(
    std::span<const std::string> words, std::string_view flag);

// `--allow` into the push list (absent: empty), then `--allow-grant` into the grant list.
std::expected<Allowlists, std::string> parse_allow_flags(std::span<const std::string> words);

}  // namespace varn::net
