/*
 * Answers the gates' questions about named consent by reading the lists, which stay as given.
 */
#include "varn-work/policy/allowances.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "varn-codec/path_order.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

bool allows_path(std::span<const std::string> allowed, std::string_view path) {
  // An empty list allows nothing.
  return std::ranges::any_of(allowed,
                             [&](const std::string& p) { return codec::paths_equal(p, path); });
}

std::vector<std::string> reseal_consent(const Allowances& allowances,
                                        std::span<const std::string> published) {
  // Copies, so the caller's lists stay untouched; a path in both lists appears twice.
  std::vector<std::string> paths = allowances.demote;
  paths.insert(paths.end(), published.begin(), published.end());
  return paths;
}

}  // namespace varn::work
