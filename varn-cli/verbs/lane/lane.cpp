// `varn lane <new|list|ls|take|name|rm|gc>` and `varn lanes`. The sub-verb and its words are
// checked before any repository is opened, so a mistyped sub-verb is named even outside one.

#include <fmt/format.h>

#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_lane(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("lane");
  std::string word = args.subcommand_word(leaves).value_or("list");
  const ArgSpec* leaf = find_leaf(leaves, word == "ls" ? "list" : word);
  if (leaf == nullptr) {
    return std::unexpected(cli_error(fmt::format(
        "unknown lane subcommand '{}'\n\nusage: varn lane new [--ticket <ticket-id>] [--name <n>] "
        "[--at <dir>] | list | take <id-or-name> <path>... | name <n> | rm <id-or-name> "
        "[--reap-others] [--deregister] | gc [--stale-hours <h>] [--reap-others]",
        word)));
  }
  // `ls` and a missing word both stand for `list`: the leaf check counts the sub-verb word as the
  // leaf's own first word, which `ls` fills and nothing needs to when it is absent.
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  const std::string_view sub = leaf_word(*leaf);
  if (sub == "new") return lane_new_verb(*parsed);
  if (sub == "list") return lane_list_verb(*parsed);
  if (sub == "take") return lane_take_verb(*parsed);
  if (sub == "name") return lane_name_verb(*parsed);
  if (sub == "rm") return lane_rm_verb(*parsed);
  return lane_gc_verb(*parsed);
}

VerbResult run_lanes(const VerbArgs& args) {
  return lane_list_verb(args);
}

}  // namespace varn::cli::verbs
