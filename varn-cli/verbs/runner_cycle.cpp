// The runner's job cycle is not carried by this build yet: both sub-verbs refuse, so an unbuilt
// runner never looks like it claimed or judged anything.

#include "varn-cli/verbs/runner_cycle.hpp"

#include <fmt/format.h>

namespace varn::cli::verbs {

namespace {

VerbResult refuse_unbuilt_runner_cycle(const VerbArgs& leaf_args) {
  return std::unexpected(cli_error(fmt::format("`{} {}` is not available yet in this build",
                                               leaf_args.spec().program, leaf_args.spec().verb)));
}

}  // namespace

VerbResult run_runner_once(const VerbArgs& leaf_args) {
  return refuse_unbuilt_runner_cycle(leaf_args);
}

VerbResult run_runner_serve(const VerbArgs& leaf_args) {
  return refuse_unbuilt_runner_cycle(leaf_args);
}

}  // namespace varn::cli::verbs
