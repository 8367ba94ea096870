// Handlers of verbs this build does not carry yet. Each still checks its words in full (the
// dispatcher has checked the row; a sub-command verb's leaf is checked here) and then refuses:
// an unbuilt verb must never look like it ran. A verb that gets built loses its line here and
// gains its own file.

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli::verbs {

namespace {

VerbResult refuse_unbuilt(const VerbArgs& args, std::span<const MissingValueText> own_texts = {}) {
  const VerbArgs* checked = &args;
  std::optional<VerbArgs> leaf_args;
  const std::span<const ArgSpec> leaves = leaves_of(args.spec().verb);
  if (!leaves.empty()) {
    if (const auto word = args.subcommand_word(leaves)) {
      if (const ArgSpec* leaf = find_leaf(leaves, *word)) {
        auto parsed = args.parse_leaf_args(*leaf, leaves);
        if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
        leaf_args = std::move(*parsed);
        checked = &*leaf_args;
      }
    }
  }
  if (auto refused = checked->refuse_bare_value_flag(own_texts); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return std::unexpected(cli_error(fmt::format("`{} {}` is not available yet in this build",
                                               checked->spec().program, checked->spec().verb)));
}

}  // namespace

// clang-format off

VerbResult run_ferry(const VerbArgs& args) { return refuse_unbuilt(args); }
// clang-format on

}  // namespace varn::cli::verbs
