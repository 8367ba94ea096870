#pragma once
// The kind of host a call addresses. It chooses the wording of rejections and is the word advice
// texts and the relay's request log name.

#include <cstdint>
#include <string_view>

namespace varn::net {

enum class HostKind : std::uint8_t { kRelay, kForge };

// "relay" or "forge".
inline constexpr std::string_view host_kind_word(HostKind kind) {
  return kind == HostKind::kRelay ? "relay" : "forge";
}

}  // namespace varn::net
