#pragma once
// Which unrecorded files `clean` offers: the walk filter that sorts the working tree's files by
// the recorded paths, `.varnignore`, the `-e` rules, the pathspec and the mode.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/tree/ignore.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

struct Workspace;

enum class CleanMode : std::uint8_t {
  kUnrecorded = 0,   // unrecorded files no rule ignores
  kWithIgnored = 1,  // -x: every unrecorded file
  kOnlyIgnored = 2,  // -X: only unrecorded files a rule ignores
};

class CleanMatcher : public WalkFilter {
 public:
  CleanMatcher(IgnoreRules ignore_rules, IgnoreRules extra_rules,
               std::set<std::string, std::less<>> recorded_paths, Pathspec pathspec, CleanMode mode)
      : ignore_rules_(std::move(ignore_rules)),
        extra_rules_(std::move(extra_rules)),
        recorded_paths_(std::move(recorded_paths)),
        pathspec_(std::move(pathspec)),
        mode_(mode) {}

  bool descend(std::string_view relative) const override;
  // A path any version records is never a candidate, and an `-e` rule excludes in every mode.
  bool keep_file(std::string_view relative) const override;

 private:
  IgnoreRules ignore_rules_;
  IgnoreRules extra_rules_;
  std::set<std::string, std::less<>> recorded_paths_;  // byte order, matched byte for byte
  Pathspec pathspec_;
  CleanMode mode_;
};

// The entries the filter keeps, root-relative as the names' own bytes, in path order; a walk
// failure is a refusal.
std::expected<std::vector<std::string>, CliError> walk_tree_matching(const Workspace& workspace,
                                                                     const WalkFilter& filter);

}  // namespace varn::work
