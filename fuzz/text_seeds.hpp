#pragma once
// Small valid inputs for the targets of text decoders: files as people write them, key files
// made with ssh-keygen, and what the product's own writers emit.

#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"

namespace varn::fuzz {

// None for a target that is not one of them.
std::vector<codec::Bytes> text_seeds_for(std::string_view target);

}  // namespace varn::fuzz
