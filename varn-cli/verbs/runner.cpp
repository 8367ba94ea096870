// `varn runner add | once | serve`: the repository owner enrols a runner on a forge (`add`); the
// runner, where it lives and outside any repository, claims and judges jobs (`once`, `serve`).
// This entry picks the sub-verb and checks the words against its own row, so a flag of another
// sub-verb is refused before anything runs.

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/runner_cycle.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kRunnerUsage =
    "usage: varn runner add [<url>] [--remote <name>] --name <runner-name> --can "
    "<kind>[,<kind>] [--paths <path>[,<path>]] [--pubkey <key>] [--wake-url <url>] | once "
    "[--home <file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] | serve [--home "
    "<file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] [--poll <secs>]";

constexpr std::string_view kNameRequired = "runner add requires --name <runner-name>";
constexpr std::string_view kCanRequired = "runner add requires --can <kind>[,<kind>]";

VerbResult run_runner_add(const VerbArgs& leaf_args) {
  return std::unexpected(cli_error(fmt::format("`{} {}` is not available yet in this build",
                                               leaf_args.spec().program, leaf_args.spec().verb)));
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
