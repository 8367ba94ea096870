// `varn serve [--dir <path>] [--addr <host:port>] [--allow <pubkey>]... [--allow-grant
// <pubkey>]...`: runs a relay over a directory until the process is stopped.

#include <cstdio>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/version.hpp"
#include "varn-net/allowlists.hpp"
#include "varn-net/relay_server.hpp"

namespace varn::cli::verbs {

namespace {

// A dangling `--allow` would leave the list empty, which is the open relay: the refusal says so
// in the allowlist's own words.
std::string dangling_allow_text(std::string_view flag) {
  const std::string words[] = {std::string(flag)};
  auto parsed = net::parse_allow_list(words, flag);
  return parsed ? std::string() : parsed.error();
}

}  // namespace

VerbResult run_serve(const VerbArgs& args) {
  const std::string allow_text = dangling_allow_text("--allow");
  const std::string allow_grant_text = dangling_allow_text("--allow-grant");
  const MissingValueText own_texts[] = {{"--allow", allow_text},
                                        {"--allow-grant", allow_grant_text}};
  if (auto refused = args.refuse_bare_value_flag(own_texts); !refused)
    return std::unexpected(std::move(refused.error()));
  auto dir = args.checked_flag_value("--dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto addr = args.checked_flag_value("--addr");
  if (!addr) return std::unexpected(std::move(addr.error()));
  auto lists = net::parse_allow_flags(args.words());
  if (!lists) return std::unexpected(cli_error(std::move(lists.error())));

  net::ServeOptions options;
  const std::string dir_text = dir->value_or(".varn-relay");
  options.dir = dir_text;
  options.addr = addr->value_or("127.0.0.1:4000");
  options.lists = std::move(*lists);
  options.version = std::string(kVersion);

  const std::string banner = net::serve_banner(dir_text, options.addr, options.lists);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  auto served = net::serve_relay(options);
  if (!served) return std::unexpected(cli_error(net::net_error_display(served.error())));
  return std::make_unique<TextOutcome>(std::string());
}

}  // namespace varn::cli::verbs
