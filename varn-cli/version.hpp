/*
 * Names the command-line program and reuses the network client's version constant.
 */
#pragma once

#include <string_view>

#include "varn-net/client_version.hpp"

namespace varn::cli {

inline constexpr std::string_view kProgram = "varn";
using net::kVersion;

}  // namespace varn::cli
