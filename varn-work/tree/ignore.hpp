#pragma once
// `.varnignore`: the rules that keep files out of every capture and sort unrecorded files for
// `clean`. A rule is a glob over the whole root-relative path; there is no negation, and a
// trailing "/" is the one rewrite: it means the subtree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

struct IgnoreRule {
  IgnoreRule(std::string pattern, std::string text, std::size_t line);

  std::string pattern;   // as matched: backslashes as "/", a trailing "/" as "/**"
  std::string text;      // the trimmed line as written, for reports
  std::size_t line = 0;  // 1-based, blank and comment lines counted
  // The pattern split once, since every walked path is asked about; and for a subtree rule
  // (ending in "/**") the pattern of the directory it covers.
  codec::Glob glob;
  std::optional<codec::Glob> subtree;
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

// A rule file as read: its rules, and the warning its first `!` line raises.
struct IgnoreFile {
  IgnoreRules rules;
  std::optional<std::string> warning;
};
// Missing or unreadable is no rule; a path that holds no regular file, or a file past 16 MiB, is
// refused by name, since reading it as no rule would let a capture record what it ignores. Text
// that is not UTF-8 is read with each bad sequence as U+FFFD: a rule holding one matches no real
// path, and the other rules still hold.
std::expected<IgnoreFile, std::string> read_ignore_file(const std::filesystem::path& file);
// The file's rules; the first warning met in this process is printed on standard error.
std::expected<IgnoreRules, std::string> load_ignore_file(const std::filesystem::path& file);
// The warning for a negation line of the file.
std::string negation_warning(const std::filesystem::path& file, std::string_view line);

// Classifies a root-relative path, in either separator form.
RuleMatch match_path_rules(const IgnoreRules& rules, std::string_view path);
// A subtree rule covers the directory itself, so the walk need not enter it.
bool dir_pruned_by_rules(const IgnoreRules& rules, std::string_view directory);

// The walk filter of a capture: keeps every file no rule ignores and prunes ignored subtrees.
// A working-tree file's staging copy (is_tree_staging_name) is never kept.
class IgnoreWalkFilter : public WalkFilter {
 public:
  explicit IgnoreWalkFilter(const IgnoreRules& rules) : rules_(rules) {}
  bool descend(std::string_view relative) const override;
  bool keep_file(std::string_view relative) const override;

 private:
  const IgnoreRules& rules_;
};

}  // namespace varn::work
