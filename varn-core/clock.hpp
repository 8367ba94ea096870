#pragma once
// The one reader of the clock. VARN_CLOCK fixes "now" so that tests and tutorials get
// reproducible times; every caller that needs the time asks here.

#include <cstdint>

namespace varn::core {

// Whole seconds since the Unix epoch. VARN_CLOCK, when it holds decimal digits with an optional
// leading "+" that fit 64 bits, is returned instead; any other value is ignored without a word.
// A system clock set before the epoch reads 0.
std::uint64_t now_secs();

}  // namespace varn::core
