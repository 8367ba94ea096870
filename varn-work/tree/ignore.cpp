/*
 * Turns ignore text into an ordered list of glob rules and answers, for a path or a directory,
 * whether a rule covers it. Loading reads the file, parses it line by line, prints a negation
 * warning at most once, and appends a rule for a mirror bound in the tree. The matchers then scan
 * the list from the front. Match results and the walk filter point into that list, so it must
 * outlive them and stay unchanged meanwhile.
 */
#include "varn-work/tree/ignore.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/git_mirror/state.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/repo_discovery.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kSubtree = "/**";

// The first line whose trimmed text starts with "!".
std::optional<std::string_view> first_negation_line(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.starts_with('!')) return line;
  }
  return std::nullopt;
}

}  // namespace

IgnoreRule::IgnoreRule(std::string pattern_text, std::string line_text, std::size_t number)
    : pattern(std::move(pattern_text)), text(std::move(line_text)), line(number), glob(pattern) {
  if (pattern.size() >= kSubtree.size() && pattern.ends_with(kSubtree)) {
    subtree.emplace(std::string_view(pattern).substr(0, pattern.size() - kSubtree.size()));
  }
}

IgnoreRules parse_ignore_rules(std::string_view text) {
  IgnoreRules rules;
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++number;
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    std::string pattern = codec::slash_path_cow(line);
    if (pattern.ends_with('/')) {
      pattern.pop_back();
      pattern += kSubtree;
    }
    rules.emplace_back(std::move(pattern), std::string(line), number);
  }
  return rules;
}

std::string negation_warning(const std::filesystem::path& file, std::string_view line) {
  // The last argument drops the "!", so `!keep.txt` names `keep.txt`; the line must not be empty,
  // or substr throws.
  return fmt::format(
      "{}: warning: `{}` does nothing — negation is not part of varn's ignore dialect "
      "(deliberate: un-ignoring would break subtree pruning; CONTEXT.md, `.varnignore`). `{}` is "
      "ignored anyway if a broader glob matches it.\n  Did not write this line? Then this "
      "position predates the fix that removed it (#843) — catch it up (`varn adopt`, or take "
      "main's copy of `.varnignore`) rather than editing the file here, which would invent a "
      "divergence from main.\n  Did write it? Drop it: narrow the broader glob, or name the file "
      "outside it.",
      display_path(file), line, line.substr(1));
}

std::expected<IgnoreFile, std::string> read_ignore_file(const std::filesystem::path& file) {
  auto text = core::read_rule_file_lossy(file);
  if (!text) return std::unexpected(std::move(text.error()));
  IgnoreFile read{parse_ignore_rules(*text), std::nullopt};
  if (const auto negation = first_negation_line(*text)) {
    read.warning = negation_warning(file, *negation);
  }
  return read;
}

namespace {

// The git mirror `varn ferry` bound inside this tree, as a subtree rule: its objects are the
// mirror's own bookkeeping, which a capture must not record (and project back into git) nor
// `clean` sweep away as unrecorded files. Nothing when no mirror is bound here, it lies outside
// the tree, or its name would read as a pattern.
std::optional<IgnoreRule> bound_mirror_rule(const std::filesystem::path& root) {
  const codec::KeyValues config =
      core::read_mirror_key_values(root / ".varn" / "git-mirror" / "config");
  const auto gitdir = config.find("gitdir");
  if (gitdir == config.end() || gitdir->second.empty()) return std::nullopt;
  const std::filesystem::path given{gitdir->second};
  const std::filesystem::path absolute =
      (given.is_absolute() ? given : root / given).lexically_normal();
  // Purely lexical, with no link resolved: "./deep/m.git/" comes out as "deep/m.git/", whose last
  // slash is dropped below.
  const std::filesystem::path relative = absolute.lexically_relative(root.lexically_normal());
  const std::string text = codec::to_slash_path(relative.string());
  // Empty means no relative path could be formed, "." is the root itself, and a leading ".." leads
  // outside.
  if (text.empty() || text == "." || text.starts_with("..") ||
      text.find_first_of("*?[]{}!") != std::string::npos) {
    return std::nullopt;
  }
  std::string pattern = text;
  if (pattern.ends_with('/')) pattern.pop_back();
  if (pattern.empty()) return std::nullopt;
  return IgnoreRule(pattern + std::string(kSubtree), pattern + "/", 0);
}

}  // namespace

std::expected<IgnoreRules, std::string> load_ignore_file(const std::filesystem::path& file) {
  static std::atomic<bool> warned{false};
  auto read = read_ignore_file(file);
  if (!read) return std::unexpected(std::move(read.error()));
  // The exchange runs only when there is a warning, so a file without one does not use up the
  // single print; being atomic, it lets one thread through.
  if (read->warning && !warned.exchange(true)) write_stderr_line(*read->warning);
  // Added last, so a rule of the file that also matches is the one reported.
  if (auto mirror = bound_mirror_rule(file.parent_path()))
    read->rules.push_back(std::move(*mirror));
  return std::move(read->rules);
}

RuleMatch match_path_rules(const IgnoreRules& rules, std::string_view path) {
  const SlashPath slash(path);
  if (slash.get() == ".varnignore" || slash.get() == ".varnattributes") {
    return {RuleMatch::Kind::kControlFile, nullptr};
  }
  for (const IgnoreRule& rule : rules) {
    if (rule.glob.matches(slash.get())) return {RuleMatch::Kind::kMatched, &rule};
  }
  return {};
}

// Only rules with a subtree count. A plain `build` matches that one path and not `build/x`, so
// pruning on it would lose files that no rule ignores.
bool dir_pruned_by_rules(const IgnoreRules& rules, std::string_view directory) {
  const SlashPath slash(directory);
  for (const IgnoreRule& rule : rules) {
    if (rule.subtree && rule.subtree->matches(slash.get())) return true;
  }
  return false;
}

SlashPath::SlashPath(std::string_view path) : view_(path) {
  if (path.find('\\') != std::string_view::npos) {
    // The view points at this object's own copy, which is why the class forbids copying; without a
    // backslash it borrows the caller's text, which must outlive it.
    copy_ = codec::slash_path_cow(path);
    view_ = copy_;
  }
}

bool IgnoreWalkFilter::descend(std::string_view relative) const {
  return !dir_pruned_by_rules(rules_, relative);
}

bool IgnoreWalkFilter::keep_file(std::string_view relative) const {
  // A file a killed writer left half-written beside the one it was replacing is not the user's.
  if (core::is_tree_staging_path(relative)) return false;
  // Tested against kMatched so that a control file is kept even under `**`.
  return match_path_rules(rules_, relative).kind != RuleMatch::Kind::kMatched;
}

}  // namespace varn::work
