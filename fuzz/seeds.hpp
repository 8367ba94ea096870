#pragma once
// Small valid inputs for each target, made with the library's own encoders.

#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"

namespace varn::fuzz {

// None for a target without seeds.
std::vector<codec::Bytes> seeds_for(std::string_view target);

}  // namespace varn::fuzz
