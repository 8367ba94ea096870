/*
 * Collects the consent flags' paths into one value and answers lookups from those lists, keeping
 * no state between calls.
 */
#include "varn-cli/allowances.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "varn-cli/verb_args.hpp"
#include "varn-cli/workspace/capture.hpp"
#include "varn-codec/path_order.hpp"

namespace varn::cli {

bool allows_path(std::span<const std::string> allowed, std::string_view path) {
  // An empty list allows nothing, since any_of over no elements is false.
  return std::ranges::any_of(allowed,
                             [&](const std::string& p) { return codec::paths_equal(p, path); });
}

std::vector<std::string> reseal_consent(const Allowances& allowances,
                                        std::span<const std::string> published) {
  // Copied, so the caller's lists stay unchanged; repeats are kept: demote {a} with published {a,
  // b} gives {a, a, b}.
  std::vector<std::string> paths = allowances.demote;
  paths.insert(paths.end(), published.begin(), published.end());
  return paths;
}

std::expected<Allowances, CliError> parse_allowances(
    const VerbArgs& args, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from) {
  Allowances out;
  // The pointers let the loop fill `out` in place; array order decides which flag's error is
  // reported first.
  const std::pair<std::string_view, std::vector<std::string>*> flags[] = {
      {"--allow-demote", &out.demote},
      {"--allow-reveal", &out.reveal},
      {"--allow-publish", &out.publish},
      {"--allow-lockout", &out.lockout},
  };
  for (const auto& [flag, into] : flags) {
    auto paths = flag_paths(root, found_from, args, flag);
    // Lists already filled go with `out`, so no caller sees partial consent.
    if (!paths) return std::unexpected(std::move(paths.error()));
    *into = std::move(*paths);
  }
  return out;
}

}  // namespace varn::cli
