#pragma once
// Small conversions the ticket model's unit tests share.

#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket::test_util {

inline codec::Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string text_of(const codec::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// For literals that are ids.
inline TicketId id_of(std::string_view text) {
  return *TicketId::parse(text);
}

}  // namespace varn::ticket::test_util
