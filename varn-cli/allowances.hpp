#pragma once
// The consent a recording verb was given by name: the paths of `--allow-demote`,
// `--allow-reveal`, `--allow-publish` and `--allow-lockout`. The gates read them and never change
// them; a verb that does not take one of the flags passes that list empty.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"

namespace varn::cli {

class VerbArgs;

// Each list keeps the command-line order, repeats included, every path repository-relative.
struct Allowances {
  std::vector<std::string> demote{};
  std::vector<std::string> reveal{};
  std::vector<std::string> publish{};
  std::vector<std::string> lockout{};
  bool operator==(const Allowances&) const = default;
};

// Whether one of the allowed paths names the path (compared as paths: "a//b" names "a/b").
bool allows_path(std::span<const std::string> allowed, std::string_view path);

// The paths a recording may re-seal for more readers: those named by `--allow-demote`, then the
// publications the publish gate consented to (`published`, as it answers them).
std::vector<std::string> reseal_consent(const Allowances& allowances,
                                        std::span<const std::string> published);

// Reads the four flags' values through flag_paths and makes each repository-relative the way a
// PATH argument is (`root` and `found_from` as discovery gave them). One of the four typed as the
// last word is refused: dropping it would silently withhold a consent the user typed. Any other
// dangling flag is left to the verb, whose own message for it must not be hidden here. The first
// value outside the repository stops the parse with its refusal.
std::expected<Allowances, CliError> parse_allowances(
    const VerbArgs& args, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from);

}  // namespace varn::cli
