// `varn peer add <name> <pubkey>`, `varn peer remove <name>`, `varn peer list`: the registry of
// identities this repository knows by name. Written directly: no compare-and-swap, no op log.

#include <fmt/format.h>

#include <iostream>
#include <iterator>
#include <string>

#include "varn-cli/leaves.hpp"
#include "varn-cli/open_repo.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/peers.hpp"

namespace varn::cli::verbs {

namespace {

std::expected<void, CliError> write_peers(const std::filesystem::path& store_dir,
                                          const identity::PeerRegistry& registry) {
  if (auto written = identity::write_registry(store_dir / "peers", registry); !written) {
    return std::unexpected(cli_error(identity::identity_error_display(written.error())));
  }
  return {};
}

// A registry line is `<name> = <key text>`: a line break in either would start another line, so a
// key piped in from elsewhere could register a second, trusted peer; bytes that are not UTF-8 make
// the whole file read as empty, and the next write would drop every peer.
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
  if (!name.empty() && name.find('=') == std::string_view::npos && name.front() != '#' &&
      codec::trim_white_space(name) == name) {
    return std::nullopt;
  }
  return cli_error(fmt::format(
      "peer add: the name '{}' would not read back as itself from .varn/peers — a name may not "
      "be empty, hold `=`, start with `#` or begin or end with white space",
      name));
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
      std::string input((std::istreambuf_iterator<char>(std::cin)),
                        std::istreambuf_iterator<char>());
      if (std::cin.bad()) return std::unexpected(cli_error("read stdin: input error"));
      if (!core::is_valid_utf8(input)) {
        return std::unexpected(cli_error("read stdin: stream did not contain valid UTF-8"));
      }
      key_text = std::string(core::trim_unicode_space(input));
      if (key_text.empty()) {
        return std::unexpected(cli_error("peer add: `-` given but stdin was empty"));
      }
    }
    if (auto refused = refuse_unwritable("name", words[0])) return std::unexpected(*refused);
    if (auto refused = refuse_misread_name(words[0])) return std::unexpected(*refused);
    if (auto refused = refuse_unwritable("key", core::trim_unicode_space(key_text))) {
      return std::unexpected(*refused);
    }
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto loaded = identity::load_peers_for_update(workspace->store_dir);
    if (!loaded) {
      return std::unexpected(cli_error(identity::identity_error_display(loaded.error())));
    }
    identity::PeerRegistry registry = std::move(*loaded);
    identity::registry_insert(registry, words[0], key_text);
    if (auto written = write_peers(workspace->store_dir, registry); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return text_outcome(fmt::format("registered peer '{}'\n", words[0]));
  }
  if (word == "remove") {
    if (words.empty()) return std::unexpected(cli_error("peer remove requires <name>"));
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto loaded = identity::load_peers_for_update(workspace->store_dir);
    if (!loaded) {
      return std::unexpected(cli_error(identity::identity_error_display(loaded.error())));
    }
    identity::PeerRegistry registry = std::move(*loaded);
    identity::registry_remove(registry, words[0]);
    if (auto written = write_peers(workspace->store_dir, registry); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return text_outcome(fmt::format("removed peer '{}'\n", words[0]));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const auto entries = identity::peer_registry_entries(identity::load_peers(workspace->store_dir));
  if (entries.empty()) {
    return text_outcome("no peers registered  (use `varn peer add <name> <pubkey>`)\n");
  }
  std::string text;
  for (const auto& [name, key] : entries) text += fmt::format("{:<16} {}\n", name, key);
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
