#pragma once
// `varn clean`: the files of the working tree that no change records, listed, or removed with
// `--force`.

#include <expected>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/position/clean_matcher.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

class VerbArgs;

namespace verbs {

struct CleanArgs {
  std::vector<std::string> patterns;  // the `-e` values, as typed
  Pathspec pathspec;
  bool force = false;
  bool listing = false;
  CleanMode mode = CleanMode::kUnrecorded;
};

struct CleanResult {
  std::vector<std::string> candidates;  // root-relative as the names' own bytes, path order
  bool removed = false;
  CleanMode mode = CleanMode::kUnrecorded;
};

// Refuses contradicting flags and `-e` values that cannot mean what they say.
std::expected<CleanArgs, CliError> clean_args(const VerbArgs& args);
std::expected<std::vector<std::string>, CliError> clean_candidates(const Workspace& workspace,
                                                                   const CleanArgs& args);
// Removes each path in order and records the operation with the count removed, also when a
// removal fails part-way; the failure is then returned.
std::expected<void, CliError> clean_remove(Workspace& workspace,
                                           const std::vector<std::string>& paths);
// Lists, or with `--force` removes, the candidates and records the operation.
std::expected<CleanResult, CliError> clean_apply(Workspace& workspace, const CleanArgs& args);
std::string render_clean(const CleanResult& result);

}  // namespace verbs
}  // namespace varn::cli
