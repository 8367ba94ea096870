// `varn duplicate <selector> [--after <selector>]`: copies a change as a fresh one.

#include <fmt/format.h>

#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_duplicate(const VerbArgs& args) {
  return std::unexpected(cli_error(fmt::format("`{} {}` is not available yet in this build",
                                               args.spec().program, args.spec().verb)));
}

}  // namespace varn::cli::verbs
