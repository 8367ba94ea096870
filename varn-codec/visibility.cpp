#include "varn-codec/visibility.hpp"

namespace varn::codec {

bool visibility_eq(const Visibility& a, const Visibility& b) {
  if (a.tier() != b.tier()) return false;
  switch (a.tier()) {
    case Visibility::Tier::Internal:
      return true;
    case Visibility::Tier::Embargoed:
      return a.reveal_at() == b.reveal_at();
    case Visibility::Tier::Restricted:
      return a.holders().empty() || b.holders().empty() || a.holders() == b.holders();
  }
  return false;
}

bool is_reserved_holder(std::string_view name) {
  return name == kHolderEveryone || name == kHolderWorld;
}

ReservedGrants reserved_grant_bits(const std::vector<std::string>& recipients) {
  ReservedGrants bits = 0;
  for (const auto& r : recipients) {
    if (r == kHolderEveryone) bits |= kReservedEveryone;
    if (r == kHolderWorld) bits |= kReservedWorld;
  }
  return bits;
}

bool recipients_include_world(const std::vector<std::string>& recipients) {
  for (const auto& r : recipients)
    if (r == kHolderWorld) return true;
  return false;
}

}  // namespace varn::codec
