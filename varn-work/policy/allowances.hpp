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

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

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

}  // namespace varn::work
