#pragma once

#include <string_view>

namespace varn::cli {

inline constexpr std::string_view kProgram = "varn";
inline constexpr std::string_view kVersion = "0.4.26";

}  // namespace varn::cli
