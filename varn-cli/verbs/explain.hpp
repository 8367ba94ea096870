#pragma once
// `varn explain <path> [--porcelain|--json]`: which line of policy decides a path's visibility,
// every rule passed over on the way to it, and whether `.varnignore` keeps the path out of
// snapshots. It reads the two policy files at the root, and where the path is a link, where it
// leads (a link is sealed by its target's rule too), so it answers for a path before the file
// exists. Read-only: no capture, no operation, nothing written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/tree/ignore.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// One `.varnattributes` rule as explain shows it.
struct RuleView {
  std::string file;     // always ".varnattributes"
  std::string pattern;  // as written
  std::string spec;     // the tier text as written
  codec::Visibility visibility;
  std::uint64_t line = 0;  // counted from 1
  bool published = false;
  bool operator==(const RuleView&) const = default;
};

// The `.varnignore` line that keeps the path out of snapshots.
struct IgnoreLineView {
  std::string file;  // always ".varnignore"
  std::string text;  // the line as written
  std::uint64_t line = 0;
  bool operator==(const IgnoreLineView&) const = default;
};

// A symbolic link inside the tree: a capture records its target's bytes at the link's path,
// sealed at the stricter of the two paths' seals.
struct LinkView {
  std::string target;  // root-relative, every link on the way followed
  codec::Visibility target_visibility;
  bool target_published = false;
  std::optional<RuleView> target_rule;  // none: no rule matches the target
  // False when the two seals are unranked, each admitting a reader the other keeps out: the
  // capture refuses the link.
  bool sealed = true;
  // The path's own seal, before the target's was weighed.
  codec::Visibility own_visibility;
  bool own_published = false;
};

struct ExplainReport {
  std::string path;               // repository-relative
  std::vector<RuleView> skipped;  // file order; every rule when none matched
  std::string human;              // the finished human text
  std::optional<RuleView> matched;
  std::optional<IgnoreLineView> ignored;
  codec::Visibility visibility;  // Internal when no rule matched
  bool published = false;
  bool policy_file = false;  // the path is the root's `.varnattributes` or `.varnignore`
  bool exists = false;       // something is at the path in the working tree
  // The `.varnattributes` lines no rule could be read from, in file order: while any stands,
  // every capture refuses, and the verdict above is only what the readable rules give.
  std::vector<codec::AttributeProblem> malformed;
  // Set for a link to a file inside the tree; `visibility` and `published` are then the seal the
  // capture gives it (its own when it refuses the link).
  std::optional<LinkView> link;
};

struct PolicyFiles {
  codec::AttributeRules attributes;
  IgnoreRules ignore;
};

// Both files from the repository root. Missing or unreadable is no rule; a path that holds no
// regular file, or one too large to be a rule file, is refused by name, as every capture
// refuses it.
std::expected<PolicyFiles, CliError> load_policy_files(const Workspace& workspace);

// The report for a repository-relative path; it need not exist.
std::expected<ExplainReport, CliError> explain_path(const Workspace& workspace,
                                                    const std::string& path);

std::string render_explain(const ExplainReport& report, OutputMode mode);

}  // namespace varn::cli
