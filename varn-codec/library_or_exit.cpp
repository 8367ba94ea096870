/*
 * Prints the library error, then ends with status 127 without running exit handlers.
 */
#include "varn-codec/library_or_exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace varn::codec {

void exit_for_missing_library(const std::string& error) {
  std::fprintf(stderr, "varn: %s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(127);
}

}  // namespace varn::codec
