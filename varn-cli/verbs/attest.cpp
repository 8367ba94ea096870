// `varn attest <change-id> [role]`: signs off on a recorded change in a role ("reviewed" unless
// one is named).

#include <expected>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/attest/record_path.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_attest(const VerbArgs& args) {
  const std::vector<std::string> words = args.positionals();
  if (words.empty()) return std::unexpected(cli_error("usage: varn attest <change-id> [role]"));
  const std::string role = words.size() > 1 ? words[1] : std::string("reviewed");
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = attest_body(*workspace, words[0], role);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace varn::cli::verbs
