#pragma once
// The release this build is: what `varn --version` prints, what a relay it serves reports, and
// what the runner client names when a forge lacks a route it speaks.

#include <string_view>

namespace varn::net {

inline constexpr std::string_view kVersion = "0.4.26";

}  // namespace varn::net
