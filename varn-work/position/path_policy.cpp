/*
 * Turns the rules in .varnattributes into one visibility and published pair per path. Two entries
 * share path_policy_rows and differ in how they treat a rule file that gives no rules:
 * path_policy_in_tree falls back to empty rules, while path_policy_in_tree_checked goes through
 * attribute_rules_strictly and returns an error.
 */
#include "varn-work/position/path_policy.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/tree_read.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Rows match the paths by index, duplicates included, so callers can pair them by position.
std::vector<PathPolicy> path_policy_rows(const codec::AttributeRules& rules,
                                         std::span<const std::string> paths) {
  std::vector<PathPolicy> policies;
  policies.reserve(paths.size());
  for (const std::string& path : paths) {
    policies.push_back(
        {codec::visibility_for_path(rules, path), codec::path_is_published(rules, path)});
  }
  return policies;
}

}  // namespace

std::vector<PathPolicy> path_policy_in_tree(const Workspace& workspace,
                                            std::span<const std::string> paths) {
  const codec::AttributeRules rules =
      attribute_rules_on_disk(workspace.root).value_or(codec::AttributeRules{});
  return path_policy_rows(rules, paths);
}

// Each error is the tail of a sentence whose subject is the file name, which the caller puts in
// front.
std::expected<codec::AttributeRules, std::string> attribute_rules_strictly(
    const std::filesystem::path& root) {
  auto read = read_file_no_follow(root, ".varnattributes", core::kRuleFileBound);
  if (!read) return std::unexpected(fmt::format("cannot be read ({})", read.error().message()));
  switch (read->shape) {
    case NoFollowRead::Shape::kMissing:
      // A missing file is no failure: it means empty rules.
      return codec::AttributeRules{};
    case NoFollowRead::Shape::kRegular:
      break;
    // Never followed: a file outside the tree must not decide a seal.
    case NoFollowRead::Shape::kLink:
      return std::unexpected(std::string("cannot be read (it is a symbolic link)"));
    case NoFollowRead::Shape::kNotRegular:
      return std::unexpected(std::string("is not a regular file"));
    case NoFollowRead::Shape::kTooLarge:
      return std::unexpected(std::string("is larger than a rule file may be"));
  }
  const codec::Bytes& bytes = read->bytes;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked before parsing, so the parser is given only valid UTF-8.
  if (!codec::is_valid_utf8(text)) return std::unexpected(std::string("is not valid UTF-8 text"));
  return codec::parse_attributes(text);
}

std::expected<std::vector<PathPolicy>, CliError> path_policy_in_tree_checked(
    const Workspace& workspace, std::span<const std::string> paths) {
  // An empty list needs no rules, so a broken rule file cannot fail it, and paths.front() below
  // relies on there being a first path.
  if (paths.empty()) return std::vector<PathPolicy>{};
  auto rules = attribute_rules_strictly(workspace.root);
  if (!rules) {
    // Only the first path is named: for docs/a.md and b.txt with a linked rule file, the text
    // starts "cannot decide the visibility of docs/a.md: .varnattributes cannot be read (it is a
    // symbolic link)".
    return std::unexpected(cli_error(
        fmt::format("cannot decide the visibility of {}: .varnattributes {} — mend it, then "
                    "apply the patch again",
                    paths.front(), rules.error())));
  }
  return path_policy_rows(*rules, paths);
}

}  // namespace varn::work
