#pragma once
// The runner's side of `varn runner`: `once` claims and judges one job, `serve` repeats it until
// stopped. Both run where the runner lives, outside any repository; the verb entry has already
// checked the words against the sub-verb's own row and hands over those checked words.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli::verbs {

VerbResult run_runner_once(const VerbArgs& leaf_args);
VerbResult run_runner_serve(const VerbArgs& leaf_args);

}  // namespace varn::cli::verbs
