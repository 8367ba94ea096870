#include "varn-core/clock.hpp"

#include <chrono>
#include <cstdlib>

#include "varn-codec/plain_text.hpp"

namespace varn::core {

std::uint64_t now_secs() {
  if (const char* fixed = std::getenv("VARN_CLOCK")) {
    if (const auto value = codec::parse_plus_decimal_u64(fixed)) return *value;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace varn::core
