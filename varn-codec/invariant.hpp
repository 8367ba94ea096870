#pragma once
// A broken internal invariant is never a user error: it names what broke and stops the program.

#include <string_view>

namespace varn {

[[noreturn]] void invariant_broken(std::string_view message);

}  // namespace varn
