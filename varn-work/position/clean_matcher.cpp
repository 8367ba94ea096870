/*
 * Answers for each path whether it stays among the files `clean` offers, then runs the walk with
 * such a filter and returns the names. Pruning a directory spares asking about its files, so
 * descend may refuse just those that keep_file could not want.
 */
#include "varn-work/position/clean_matcher.hpp"

#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

bool CleanMatcher::descend(std::string_view relative) const {
  if (dir_pruned_by_rules(extra_rules_, relative)) return false;
  // The other two modes want ignored files, so a directory the ignore rules prune must still be
  // entered.
  return mode_ != CleanMode::kUnrecorded || !dir_pruned_by_rules(ignore_rules_, relative);
}

bool CleanMatcher::keep_file(std::string_view relative) const {
  const SlashPath slash(relative);
  const std::string_view path = slash.get();
  // Recorded paths drop out before mode or pathspec is consulted, so neither can bring one back.
  if (recorded_paths_.find(path) != recorded_paths_.end()) return false;
  if (match_path_rules(extra_rules_, path).kind == RuleMatch::Kind::kMatched) return false;
  const bool ignored = match_path_rules(ignore_rules_, path).kind == RuleMatch::Kind::kMatched;
  switch (mode_) {
    case CleanMode::kUnrecorded:
      if (ignored) return false;
      break;
    case CleanMode::kWithIgnored:
      break;
    case CleanMode::kOnlyIgnored:
      if (!ignored) return false;
      break;
  }
  return pathspec_matches(pathspec_, path);
}

std::expected<std::vector<std::string>, CliError> walk_tree_matching(const Workspace& workspace,
                                                                     const WalkFilter& filter) {
  auto walked = walk_working_files(workspace.root, filter);
  if (!walked) return std::unexpected(cli_error(std::move(walked.error())));
  std::vector<std::string> paths;
  paths.reserve(walked->files.size());
  for (WalkedFile& file : walked->files) paths.push_back(std::move(file.relative));
  return paths;
}

}  // namespace varn::work
