/*
 * Turns a relay refusal into its HTTP status and text, and wraps a `NetError` as a refusal whose
 * kind depends on which converter the caller picks.
 */
#include "varn-net/relay_error.hpp"

#include <fmt/format.h>

namespace varn::net {

int relay_error_status(const RelayError& error) {
  switch (error.kind) {
    case RelayError::Kind::kUnverified:
      return 401;
    case RelayError::Kind::kNotAllowed:
      return 403;
    case RelayError::Kind::kBadRequest:
      return 400;
    case RelayError::Kind::kFault:
      break;
  }
  // `kFault` lands here; with no default case, compilers can warn when a new kind is left
  // unmapped.
  return 500;
}

std::string relay_error_display(const RelayError& error) {
  // `not_allowed` leaves `message` empty, so this text is built from `signer` and `list_text`.
  if (error.kind == RelayError::Kind::kNotAllowed)
    return fmt::format("{} is not on {} (GET /info lists it)", codec::hex_encode(error.signer),
                       error.list_text);
  return error.message;
}

RelayError net_error_as_bad_request(const NetError& error) {
  return RelayError::bad_request(net_error_display(error));
}

RelayError net_error_as_fault(const NetError& error) {
  return RelayError::fault(net_error_display(error));
}

}  // namespace varn::net
