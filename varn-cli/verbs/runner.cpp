// `varn runner add | once | serve`: the repository owner enrols a runner on a forge (`add`); the
// runner, where it lives and outside any repository, claims and judges jobs (`once`, `serve`).
// This entry picks the sub-verb and checks the words against its own row, so a flag of another
// sub-verb is refused before anything runs.

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/runner_cycle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-work/policy/job_kinds.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/runner/runner_enrol.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kRunnerUsage =
    "usage: varn runner add [<url>] [--remote <name>] --name <runner-name> --can "
    "<kind>[,<kind>] [--paths <path>[,<path>]] [--allow-reveal <path>]... [--pubkey <key>] "
    "[--wake-url <url>] | once "
    "[--home <file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] | serve [--home "
    "<file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] [--poll <secs>]";

constexpr std::string_view kNameRequired = "runner add requires --name <runner-name>";
constexpr std::string_view kCanRequired = "runner add requires --can <kind>[,<kind>]";

// The flags of `add`, read and checked in their order; the first refusal stops the reading.
std::expected<RunnerAddOptions, CliError> runner_add_options(const VerbArgs& leaf_args) {
  RunnerAddOptions options;
  const std::optional<std::string> name = leaf_args.flag_value("--name").get();
  if (!name) return std::unexpected(cli_error(std::string(kNameRequired), "error"));
  options.name = *name;
  const std::optional<std::string> can = leaf_args.flag_value("--can").get();
  if (!can) return std::unexpected(cli_error(std::string(kCanRequired), "error"));
  auto kinds = parse_job_kinds_list(*can);
  if (!kinds) {
    return std::unexpected(
        cli_error(fmt::format("--can {}: a runner can do {}", cage_control_chars(kinds.error()),
                              kind_choices_text()),
                  "bad_flag_value"));
  }
  options.kinds = *kinds;
  if (const std::optional<std::string> paths = leaf_args.flag_value("--paths").get()) {
    std::string_view rest = *paths;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = codec::trim_white_space(rest.substr(0, comma));
      // A scope entry names repository paths, as they are written in the repository.
      std::string_view bare = piece;
      while (bare.ends_with('/')) bare.remove_suffix(1);
      if (!bare.empty() && !codec::validate_repo_path(bare)) {
        return std::unexpected(cli_error(
            fmt::format("--paths {}: not a path in the repository (no \".\", \"..\" or leading "
                        "\"/\")",
                        cage_control_chars(piece)),
            "bad_flag_value"));
      }
      if (!piece.empty()) options.paths.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Consent to hand the runner restricted content, path by path, each within the scope --paths
  // names: a runner is no holder, so without it only internal keys go to it.
  auto reveal = leaf_args.checked_flag_values("--allow-reveal");
  if (!reveal) return std::unexpected(std::move(reveal.error()));
  for (const std::string& value : *reveal) {
    std::string_view bare = codec::trim_white_space(value);
    while (bare.ends_with('/')) bare.remove_suffix(1);
    if (bare.empty() || !codec::validate_repo_path(bare) || bare.find(',') != bare.npos) {
      return std::unexpected(cli_error(
          fmt::format("--allow-reveal {}: not a path in the repository (no \".\", \"..\", "
                      "\",\" or leading \"/\")",
                      cage_control_chars(value)),
          "bad_flag_value"));
    }
    if (options.paths.empty() || !net::path_in_scope(options.paths, bare)) {
      return std::unexpected(cli_error(
          fmt::format("--allow-reveal {}: a runner is handed restricted content only under a "
                      "path --paths names, and {}",
                      cage_control_chars(value),
                      options.paths.empty() ? std::string("--paths names none")
                                            : "no --paths entry covers it"),
          "bad_flag_value"));
    }
    options.reveal.emplace_back(bare);
  }
  if (const std::optional<std::string> pubkey = leaf_args.flag_value("--pubkey").get()) {
    options.pubkey = codec::parse_hex_id<codec::PublicKey>(*pubkey);
    if (!options.pubkey) {
      return std::unexpected(cli_error(
          fmt::format("--pubkey {}: a runner key is 64 hex digits", cage_control_chars(*pubkey)),
          "bad_flag_value"));
    }
    // A key no signature can verify would be enrolled on the forge and then fail every deposit.
    if (!codec::crypto::ed25519_public_key_is_valid(*options.pubkey)) {
      return std::unexpected(cli_error(
          fmt::format("--pubkey {}: not a valid Ed25519 public key", *pubkey), "bad_flag_value"));
    }
  }
  return options;
}

VerbResult run_runner_add(const VerbArgs& leaf_args) {
  auto options = runner_add_options(leaf_args);
  if (!options) return std::unexpected(std::move(options.error()));
  RemoteSelector selector;
  // The first positional word is the sub-verb's own.
  if (const std::vector<std::string> words = leaf_args.positionals(); words.size() > 1) {
    selector.url = words[1];
  }
  auto remote = parse_remote_flag(leaf_args, "runner add");
  if (!remote) return std::unexpected(std::move(remote.error()));
  selector.remote = std::move(*remote);
  options->wake_url = leaf_args.flag_value("--wake-url").get();
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto report = runner_add(*workspace, selector, *options);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace

VerbResult run_runner(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("runner");
  const std::optional<std::string> sub = args.subcommand_word(leaves);
  const ArgSpec* leaf = sub ? find_leaf(leaves, *sub) : nullptr;
  if (leaf == nullptr) {
    const std::string first = sub ? fmt::format("unknown runner subcommand '{}'", *sub)
                                  : std::string("varn runner takes a subcommand");
    return std::unexpected(cli_error(fmt::format("{}\n\n{}", first, kRunnerUsage), "error"));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  // A bare required flag of `add` reads as that flag missing, in its own words.
  static constexpr std::array<MissingValueText, 2> kAddTexts{{
      {"--name", kNameRequired},
      {"--can", kCanRequired},
  }};
  const std::span<const MissingValueText> own = *sub == "add"
                                                    ? std::span<const MissingValueText>(kAddTexts)
                                                    : std::span<const MissingValueText>();
  if (auto refused = parsed->refuse_bare_value_flag(own); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (*sub == "add") return run_runner_add(*parsed);
  if (*sub == "once") return run_runner_once(*parsed);
  return run_runner_serve(*parsed);
}

}  // namespace varn::cli::verbs
