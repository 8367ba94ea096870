#include "varn-identity/identity_error.hpp"

#include <fmt/format.h>

namespace varn::identity {

std::string identity_error_display(const IdentityError& error) {
  switch (error.kind) {
    case IdentityError::Kind::kIo:
      return fmt::format("io error: {}", error.detail);
    case IdentityError::Kind::kKeyFormat:
      return fmt::format("key format error: {}", error.detail);
    case IdentityError::Kind::kSignature:
      return "signature verification failed";
    case IdentityError::Kind::kNoKeypair:
      return "no identity keypair found — run `varn keygen` to generate one";
    case IdentityError::Kind::kShortEnvelope:
      return fmt::format("envelope too short: need at least {} bytes", error.number);
    case IdentityError::Kind::kBadEnvelopeVersion:
      return fmt::format("envelope version {} not supported", error.number);
  }
  return "identity error";
}

}  // namespace varn::identity
