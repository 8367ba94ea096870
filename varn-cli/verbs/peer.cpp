// `varn peer add <name> <pubkey>`, `varn peer remove <name>`, `varn peer list`: the registry of
// identities this repository knows by name. Written under the store lock, but with no
// compare-and-swap and no op log.

#include <fmt/format.h>

#include <iostream>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// More than any public-key line (an Ed25519 one is about a hundred bytes with its comment); a
// pipe from /dev/zero or a runaway program stops here instead of filling memory.
constexpr std::size_t kMaxPeerKeyInput = 64 * 1024;

// A registry line is `<name> = <key text>`: a line break in either would start another line, so a
// key piped in from elsewhere could register a second, trusted peer; bytes that are not UTF-8 make
// the whole file unreadable.
std::optional<CliError> refuse_unwritable(std::string_view what, std::string_view text) {
  if (core::is_valid_utf8(text) && text.find_first_of("\r\n") == std::string_view::npos) {
    return std::nullopt;
  }
  return cli_error(fmt::format(
      "peer add: the {} holds a line break or bytes that are not UTF-8, which .varn/peers cannot "
      "hold",
      what));
}

// A name reads back as itself only when the line's own syntax cannot claim any of it: `=` ends
// the name, a leading `#` makes the line a comment, and white space at the edges is trimmed away
// (so `alice=x` would read back as a second key for `alice`).
std::optional<CliError> refuse_misread_name(std::string_view name) {
  switch (identity::peer_name_fault(name)) {
    case identity::NameFault::kNone:
      return std::nullopt;
    case identity::NameFault::kNotOneLine:
      return refuse_unwritable("name", name);
    case identity::NameFault::kMisread:
      return cli_error(fmt::format(
          "peer add: the name '{}' would not read back as itself from .varn/peers — a name may "
          "not be empty, hold `=`, start with `#` or begin or end with white space",
          cage_echo(name)));
    case identity::NameFault::kFlag:
      return cli_error(fmt::format(
          "peer add: the name '{}' begins with `-`, so a command line reads it as a flag — choose "
          "a name that does not",
          cage_echo(name)));
  }
  return std::nullopt;
}

// All of standard input up to the bound, as `-` asks.
std::expected<std::string, CliError> read_key_from_stdin() {
  std::string input;
  char buf[4096];
  while (input.size() <= kMaxPeerKeyInput) {
    std::cin.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(std::cin.gcount());
    input.append(buf, got);
    if (got < sizeof buf) break;
  }
  if (std::cin.bad()) return std::unexpected(cli_error("read stdin: input error"));
  if (input.size() > kMaxPeerKeyInput) {
    return std::unexpected(cli_error(fmt::format(
        "peer add: standard input holds more than {} bytes, far more than any public key line — "
        "give `-` the key line alone",
        kMaxPeerKeyInput)));
  }
  if (!core::is_valid_utf8(input)) {
    return std::unexpected(cli_error("read stdin: stream did not contain valid UTF-8"));
  }
  std::string key_text(core::trim_unicode_space(input));
  if (key_text.empty()) {
    return std::unexpected(cli_error("peer add: `-` given but stdin was empty"));
  }
  return key_text;
}

}  // namespace

VerbResult run_peer(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("peer");
  std::string word = args.subcommand_word(leaves).value_or("list");
  if (word == "rm") word = "remove";
  if (word == "ls") word = "list";
  const ArgSpec* leaf = find_leaf(leaves, word);
  if (leaf == nullptr || (word != "add" && word != "remove" && word != "list")) {
    return std::unexpected(
        cli_error(fmt::format("unknown peer subcommand '{}': use add | remove | list", word)));
  }
  const VerbArgs* checked = &args;
  std::optional<VerbArgs> leaf_args;
  if (args.subcommand_word(leaves)) {
    auto parsed = args.parse_leaf_args(*leaf, leaves);
    if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
    leaf_args = std::move(*parsed);
    checked = &*leaf_args;
  }
  std::vector<std::string> words = checked->positionals();
  // The sub-verb word itself leads the positionals when it was typed.
  if (!words.empty() && args.subcommand_word(leaves) &&
      words.front() == *args.subcommand_word(leaves)) {
    words.erase(words.begin());
  }

  if (word == "add") {
    if (words.size() < 2) return std::unexpected(cli_error("peer add requires <name> <pubkey>"));
    std::string key_text = words[1];
    if (key_text == "-") {
      auto piped = read_key_from_stdin();
      if (!piped) return std::unexpected(std::move(piped.error()));
      key_text = std::move(*piped);
    }
    if (auto refused = refuse_misread_name(words[0])) return std::unexpected(*refused);
    if (auto refused = refuse_unwritable("key", core::trim_unicode_space(key_text))) {
      return std::unexpected(*refused);
    }
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto updated = update_peer_registry(workspace->layout,
                                            [&](identity::PeerRegistry& registry) {
                                              identity::registry_insert(registry, words[0],
                                                                        key_text);
                                            });
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return text_outcome(fmt::format("registered peer '{}'\n", cage_control_chars(words[0])));
  }
  if (word == "remove") {
    if (words.empty()) return std::unexpected(cli_error("peer remove requires <name>"));
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto updated = update_peer_registry(workspace->layout,
                                            [&](identity::PeerRegistry& registry) {
                                              identity::registry_remove(registry, words[0]);
                                            });
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return text_outcome(fmt::format("removed peer '{}'\n", cage_control_chars(words[0])));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto registry = load_peers_for_listing(workspace->store_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto entries = identity::peer_registry_entries(*registry);
  if (entries.empty()) {
    return text_outcome("no peers registered  (use `varn peer add <name> <pubkey>`)\n");
  }
  // Names and key comments are whatever was filed, perhaps piped in from elsewhere: caged, so
  // none can steer the terminal.
  std::string text;
  for (const auto& [name, key] : entries) {
    text += fmt::format("{:<16} {}\n", cage_control_chars(name), cage_control_chars(key));
  }
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
