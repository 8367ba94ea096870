#pragma once
// PATH arguments are typed relative to the user's current directory; handlers see them only as
// repository-relative "/"-separated paths. This rewrites a verb's PATH words into that form
// before the handler runs, and refuses a PATH that leaves the repository.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-work/settings/repo_discovery.hpp"

namespace varn::cli {

// The words with PATHs rebased (against the leaf the first word names, else the row). Outside
// any repository the words pass unchanged: the verb meets the missing repository itself.
std::expected<std::vector<std::string>, CliError> prepare_verb_args(
    const ArgSpec& row, std::span<const std::string> words);

bool has_path_args(const ArgSpec& spec);

std::expected<std::vector<std::string>, std::string> rebase_path_args(
    const ArgSpec& spec, std::span<const std::string> words, const FoundRepo& repo);

std::expected<std::string, std::string> repo_relative_path(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& found_from,
    std::string_view word);

// "/"-joined components with "." dropped and ".." folded; none when the path is absolute or
// climbs above its start. The empty result is the repository root.
std::optional<std::string> normalize_relative_path(std::string_view path);

}  // namespace varn::cli
