/*
 * Prints what broke, by length since a view may lack a terminating null, then aborts.
 */
#include "varn-codec/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace varn {

void invariant_broken(std::string_view message) {
  std::fprintf(stderr, "varn: internal invariant broken: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace varn
