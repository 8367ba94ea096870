#pragma once
// The identity layer's one error. Its display text is what a user reads.

#include <cstdint>
#include <string>

namespace varn::identity {

struct IdentityError {
  enum class Kind : std::uint8_t {
    kIo,
    kKeyFormat,
    kSignature,
    kNoKeypair,
    kShortEnvelope,
    kBadEnvelopeVersion,
  };
  Kind kind = Kind::kIo;
  std::string detail;        // kIo and kKeyFormat
  std::uint32_t number = 0;  // kShortEnvelope: bytes needed; kBadEnvelopeVersion: byte found

  static IdentityError io(std::string detail) { return {Kind::kIo, std::move(detail), 0}; }
  static IdentityError key_format(std::string detail) {
    return {Kind::kKeyFormat, std::move(detail), 0};
  }
};

std::string identity_error_display(const IdentityError& error);

}  // namespace varn::identity
