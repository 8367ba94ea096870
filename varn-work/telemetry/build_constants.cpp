// Compiled on its own: only this file carries the definitions below, so a packager who names
// another collector rebuilds one file.
#include "varn-work/telemetry/spool.hpp"

#ifndef VARN_TELEMETRY_ENDPOINT
#error "VARN_TELEMETRY_ENDPOINT must be defined by the build"
#endif
#ifndef VARN_TARGET_TRIPLE
#error "VARN_TARGET_TRIPLE must be defined by the build"
#endif

namespace varn::work {

std::string_view default_telemetry_endpoint() {
  return VARN_TELEMETRY_ENDPOINT;
}

std::string_view telemetry_platform() {
  return VARN_TARGET_TRIPLE;
}

}  // namespace varn::work
