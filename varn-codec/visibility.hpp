#pragma once
// Who may read a path's content: every identity of the repository (Internal), named holders
// (Restricted), or everyone once a time has passed (Embargoed). Published content is Internal
// with the reserved holder "@world" among its recipients.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"

namespace varn::codec {

// Stands for every identity of the repository.
inline constexpr std::string_view kHolderEveryone = "*";
// Stands for the anonymous world: published content.
inline constexpr std::string_view kHolderWorld = "@world";

class Visibility {
 public:
  enum class Tier : std::uint8_t { Internal = 0, Restricted = 1, Embargoed = 2 };

  Visibility() = default;  // Internal

  static Visibility internal() { return {}; }
  // Holders in the order written; repeats are kept.
  static Visibility restricted(std::vector<std::string> holders) {
    Visibility v;
    v.tier_ = Tier::Restricted;
    v.holders_ = std::move(holders);
    return v;
  }
  static Visibility embargoed(std::uint64_t reveal_at) {
    Visibility v;
    v.tier_ = Tier::Embargoed;
    v.reveal_at_ = reveal_at;
    return v;
  }

  Tier tier() const { return tier_; }
  bool is_internal() const { return tier_ == Tier::Internal; }
  bool is_restricted() const { return tier_ == Tier::Restricted; }
  bool is_embargoed() const { return tier_ == Tier::Embargoed; }

  // The holder list of a Restricted value; empty for the other tiers.
  const std::vector<std::string>& holders() const { return holders_; }
  // The reveal time (Unix seconds) of an Embargoed value; 0 for the other tiers.
  std::uint64_t reveal_at() const { return reveal_at_; }

  // Exact equality (the same tier and the same payload). Entry comparisons use visibility_eq.
  bool operator==(const Visibility&) const = default;

 private:
  // Only the member of the tier is ever set; the others keep their empty values.
  Tier tier_ = Tier::Internal;
  std::vector<std::string> holders_;
  std::uint64_t reveal_at_ = 0;
};

// Equality used when two manifest entries of one path are compared: a Restricted value with no
// holders (as a bundle carries one whose holders are all identities) matches every Restricted.
bool visibility_eq(const Visibility& a, const Visibility& b);

// Whether two entries of one path hold the same seal: visibility_eq, except that two holder lists
// naming the same holders, in another order or one of them twice, are the same seal.
bool visibility_same_seal(const Visibility& a, const Visibility& b);

// A name is reserved only when it is exactly "*" or "@world".
bool is_reserved_holder(std::string_view name);

// Bit 0: "*" is among the recipients; bit 1: "@world" is.
using ReservedGrants = std::uint8_t;
inline constexpr ReservedGrants kReservedEveryone = 0x01;
inline constexpr ReservedGrants kReservedWorld = 0x02;
ReservedGrants reserved_grant_bits(const std::vector<std::string>& recipients);

// Whether the recipients include the anonymous world, that is whether the content is published.
bool recipients_include_world(const std::vector<std::string>& recipients);

// Full form: tag 0; tag 1, holder count, each holder as a text; tag 2, reveal time.
void write_visibility(ByteWriter& out, const Visibility& visibility);
// The form bundles carry: a Restricted value keeps only its reserved holders, so identity names
// never leave the repository.
void write_visibility_bundle_form(ByteWriter& out, const Visibility& visibility);
CodecResult<Visibility> read_visibility(ByteCursor& in);
// Steps over one encoded visibility without building it or checking its texts.
CodecResult<void> skip_visibility(ByteCursor& in);
// One ReservedGrants byte as the reserved names it stands for, "*" first.
CodecResult<std::vector<std::string>> read_reserved_grants(ByteCursor& in);

}  // namespace varn::codec
