#pragma once
// Small valid inputs for the targets of files handed over by people, peers and the machine's
// other tools: bisect transcripts, the git mirror's records, peer registries, unlock sessions,
// the mailmap and the store's small text files, made with the product's writers where it has
// them.

#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"

namespace varn::fuzz {

// None for a target that is not one of them.
std::vector<codec::Bytes> file_seeds_for(std::string_view target);

}  // namespace varn::fuzz
