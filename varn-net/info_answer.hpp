#pragma once
// What a relay's `GET /info` says about it: built from the allowlists and the build's version
// alone, so it needs neither the store nor its lock.

#include <string_view>

#include "varn-net/allowlists.hpp"
#include "varn-net/relay_records.hpp"

namespace varn::net {

// The relay's wire format: the major number clients compare before they push.
inline constexpr unsigned kRelayFormatMajor = 14;
inline constexpr unsigned kRelayFormatMinor = 0;

RelayInfo relay_info_answer(const Allowlists& lists, std::string_view version);

}  // namespace varn::net
