// `varn tutorial [--yes]`: the guided walkthrough of the core model in a throwaway sandbox. It
// opens no repository and works in any directory; the steps print as they run, and the summary is
// the verb's output, written once the sandbox is gone.

#include "varn-work/tutorial/tutorial.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli::verbs {

VerbResult run_tutorial(const VerbArgs& args) {
  auto summary = tutorial_main(args.has_flag("--yes"), console_tutorial_io());
  if (!summary) return std::unexpected(std::move(summary.error()));
  return text_outcome(std::move(*summary));
}

}  // namespace varn::cli::verbs
