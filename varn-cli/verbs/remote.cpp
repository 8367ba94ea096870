// `varn remote add <name> <url>`, `remove <name>`, `list`, `info [<name>]`: the relays and forges
// this repository names, kept in the store's shared `config` file, and what a named host says of
// itself at `/info`. Only the primary directory changes the registry; a lane reads its primary's.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/settings/remotes.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// A URL as this verb prints it: any password masked, then caged.
std::string shown_url(std::string_view url) {
  return cage_control_chars(net::url_for_display(url));
}

// What a host said of itself, line by line. Every text in it is the host's own, so each is
// caged: a host must not be able to drive the terminal of whoever asks it.
std::string render_remote_info(const std::string& name, const std::string& url,
                               const net::RelayInfo& info) {
  std::string out = fmt::format("remote '{}' → {}\n", cage_control_chars(name), shown_url(url));
  out += fmt::format("  version   {}\n", cage_control_chars(info.version));
  out += fmt::format("  format    v{}.{}\n", info.format_major, info.format_minor);
  if (info.relay_pubkey) {
    out += fmt::format("  relay key {}\n", cage_control_chars(*info.relay_pubkey));
  } else {
    out += "  relay key (none — this relay signs nothing it serves)\n";
  }
  if (info.forge) {
    if (info.backup_retention_days) {
      out += fmt::format(
          "  retention {} day(s) — what `varn burn` will print as the operator's backup window\n",
          *info.backup_retention_days);
    } else {
      out +=
          "  retention (none advertised — `varn burn` prints 'unknown retention' for this "
          "forge)\n";
    }
  } else if (info.authenticated_reads) {
    out += "  reads     authenticated — only a key on the allowlist below may read\n";
  } else {
    out +=
        "  reads     open — anyone who can reach it reads what it holds, Internal content "
        "included\n";
  }
  if (info.allowed_pubkeys.empty()) {
    out += "  allowlist open — any signed push accepted\n";
  } else {
    out += fmt::format("  allowlist {} key(s) permitted to push:\n", info.allowed_pubkeys.size());
    for (const std::string& key : info.allowed_pubkeys) {
      out += fmt::format("    {}\n", cage_control_chars(key));
    }
  }
  return out;
}

VerbResult remote_info(const Workspace& workspace, const std::string& name) {
  // The configured default remote is not consulted: without a name the probe is of "origin".
  const auto url = remote_url(load_remote_config(workspace), name);
  if (!url) {
    return std::unexpected(cli_error(fmt::format(
        "no remote '{0}' configured — use `varn remote add {0} <url>`", cage_control_chars(name))));
  }
  auto info = net::client_info_default(*url);
  if (!info) return std::unexpected(cli_error(net::net_error_display(info.error())));
  return text_outcome(render_remote_info(name, *url, *info));
}

std::string render_remote_list(const std::vector<Remote>& remotes) {
  if (remotes.empty()) return "no remotes configured  (use `varn remote add origin <url>`)\n";
  // The registry may have been written by hand: names and URLs are caged like any filed text.
  std::string out;
  for (const Remote& remote : remotes) {
    out += fmt::format("{:<16} {}\n", cage_control_chars(remote.name), shown_url(remote.url));
  }
  return out;
}

}  // namespace

VerbResult run_remote(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("remote");
  const std::optional<std::string> typed = args.subcommand_word(leaves);
  std::string word = typed.value_or("list");
  if (word == "rm") word = "remove";
  if (word == "ls") word = "list";
  const ArgSpec* leaf = find_leaf(leaves, word);
  if (leaf == nullptr) {
    return std::unexpected(cli_error(fmt::format(
        "unknown remote subcommand '{}': use add | remove | list | info", cage_echo(word))));
  }
  const VerbArgs* checked = &args;
  std::optional<VerbArgs> leaf_args;
  if (typed) {
    auto parsed = args.parse_leaf_args(*leaf, leaves);
    if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
    leaf_args = std::move(*parsed);
    checked = &*leaf_args;
  }
  std::vector<std::string> words = checked->positionals();
  // The sub-verb word itself leads the positionals when it was typed.
  if (typed && !words.empty() && words.front() == *typed) words.erase(words.begin());

  // Operands are checked before the repository is opened: a refusal writes nothing.
  if (word == "add" && words.size() < 2) {
    return std::unexpected(cli_error("remote add requires <name> <url>"));
  }
  if (word == "remove" && words.empty()) {
    return std::unexpected(cli_error("remote remove requires <name>"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const RemoteConfig registry = load_remote_config(*workspace);

  if (word == "add") {
    // The registry is a plain file anyone reading the store sees, and it travels in backups.
    if (net::url_has_password(words[1])) {
      return std::unexpected(
          cli_error(net::url_password_refusal("remote add", words[1], ".varn/config")));
    }
    if (auto added = add_remote(registry, words[0], words[1]); !added) {
      return std::unexpected(cli_error(std::move(added.error())));
    }
    return text_outcome(
        fmt::format("remote '{}' → {}\n", cage_control_chars(words[0]), shown_url(words[1])));
  }
  if (word == "remove") {
    if (auto removed = remove_remote(registry, words[0]); !removed) {
      return std::unexpected(cli_error(std::move(removed.error())));
    }
    return text_outcome(fmt::format("removed remote '{}'\n", cage_control_chars(words[0])));
  }
  if (word == "info") return remote_info(*workspace, words.empty() ? "origin" : words[0]);
  return text_outcome(render_remote_list(list_remotes(registry)));
}

}  // namespace varn::cli::verbs
