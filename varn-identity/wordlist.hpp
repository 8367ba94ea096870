#pragma once
// The standard BIP-39 English word list, compiled in at build time from a checked copy.

#include <string_view>

namespace varn::identity {

// The 2,048 words, one per line, each ended by a line feed, in the list's order.
std::string_view bip39_english_text();

}  // namespace varn::identity
