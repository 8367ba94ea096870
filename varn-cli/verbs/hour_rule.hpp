#pragma once
// The note `gc`, `count-objects` and `verify --unreachable` add where they say every stored object
// is referenced while the age rule is what spared some unreferenced loose objects: a recording
// files its objects before the graph that names them, so a collection leaves unreferenced objects
// younger than an hour alone.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace varn::cli::verbs {

inline std::string hour_rule_line(std::uint64_t kept) {
  if (kept == 0) return {};
  return fmt::format(
      "  {} unreferenced object(s) under an hour old kept by the hour rule — a change being "
      "recorded may still name them; `varn gc` prunes them once they are an hour old\n",
      kept);
}

}  // namespace varn::cli::verbs
