#pragma once
// `.varnignore`: the rules that keep files out of every capture and sort unrecorded files for
// `clean`. A rule is a glob over the whole root-relative path; there is no negation, and a
// trailing "/" is the one rewrite: it means the subtree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/workspace/walk.hpp"

namespace varn::cli {

struct IgnoreRule {
  std::string pattern;   // as matched: backslashes as "/", a trailing "/" as "/**"
  std::string text;      // the trimmed line as written, for reports
  std::size_t line = 0;  // 1-based, blank and comment lines counted
  bool operator==(const IgnoreRule&) const = default;
};

// In file order; the first rule that matches is the one reported.
using IgnoreRules = std::vector<IgnoreRule>;

struct RuleMatch {
  enum class Kind : std::uint8_t {
    kControlFile,  // the root's `.varnignore` or `.varnattributes`, which no rule ignores
    kMatched,
    kUnmatched,
  };
  Kind kind = Kind::kUnmatched;
  const IgnoreRule* rule = nullptr;  // set for kMatched
};

// A path with "/" separators, copied only when it holds a backslash: the matchers ask about
// every walked file.
class SlashPath {
 public:
  explicit SlashPath(std::string_view path);
  SlashPath(const SlashPath&) = delete;
  SlashPath& operator=(const SlashPath&) = delete;
  std::string_view get() const { return view_; }

 private:
  std::string copy_;
  std::string_view view_;
};

IgnoreRules parse_ignore_rules(std::string_view text);
// The file's rules; missing, unreadable or not UTF-8 is no rule. The first `!` line met in this
// process prints the negation warning on standard error.
IgnoreRules load_ignore_file(const std::filesystem::path& file);
// The warning for a negation line of the file.
std::string negation_warning(const std::filesystem::path& file, std::string_view line);

// Classifies a root-relative path, in either separator form.
RuleMatch match_path_rules(const IgnoreRules& rules, std::string_view path);
// A subtree rule covers the directory itself, so the walk need not enter it.
bool dir_pruned_by_rules(const IgnoreRules& rules, std::string_view directory);

// The walk filter of a capture: keeps every file no rule ignores and prunes ignored subtrees.
class IgnoreWalkFilter : public WalkFilter {
 public:
  explicit IgnoreWalkFilter(const IgnoreRules& rules) : rules_(rules) {}
  bool descend(std::string_view relative) const override;
  bool keep_file(std::string_view relative) const override;

 private:
  const IgnoreRules& rules_;
};

}  // namespace varn::cli
