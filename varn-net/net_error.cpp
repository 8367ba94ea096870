/*
 * Puts the kind's word before the message; the engine kind leaves the switch and takes the last
 * return.
 */
#include "varn-net/net_error.hpp"

namespace varn::net {

std::string net_error_display(const NetError& error) {
  switch (error.kind) {
    case NetError::Kind::kIo:
      return "io: " + error.message;
    case NetError::Kind::kHttp:
      return "http: " + error.message;
    case NetError::Kind::kEngine:
      break;
  }
  return "engine: " + error.message;
}

}  // namespace varn::net
