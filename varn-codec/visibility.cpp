/*
 * Compares visibilities and turns them into bytes and back. Both writers go through write_form,
 * which puts out the tier as a tag byte and then that tier's payload. read_visibility and
 * skip_visibility branch on the same tag and must step over the same bytes, so a change of layout
 * has to be made in all three. The reserved names travel either as ordinary holder texts or as one
 * byte of bits, which reserved_grant_bits builds and read_reserved_grants turns back into names.
 */
#include "varn-codec/visibility.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varn::codec {

// Not transitive, so it cannot serve to group or key entries: {"a"} matches {} and {} matches
// {"b"}, yet {"a"} does not match {"b"}.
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

bool visibility_same_seal(const Visibility& a, const Visibility& b) {
  if (visibility_eq(a, b)) return true;
  // Once visibility_eq has said no, only two non-empty Restricted lists can still be the same
  // seal.
  if (!a.is_restricted() || !b.is_restricted()) return false;
  const auto names = [](const Visibility& v) {
    std::vector<std::string> sorted = v.holders();
    std::ranges::sort(sorted);
    // unique drops only neighbouring repeats, so the sort must come first: {"b", "a", "b"} becomes
    // {"a", "b", "b"} and then {"a", "b"}.
    const auto repeats = std::ranges::unique(sorted);
    sorted.erase(repeats.begin(), repeats.end());
    return sorted;
  };
  return names(a) == names(b);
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

namespace {

// Holder lists are reserved in advance only up to this many entries.
constexpr std::size_t kHolderReserveCap = 64;

CodecError bad_tag(std::uint8_t tag) {
  return CodecError::backend(fmt::format("bad vis tag {}", tag));
}

// The count precedes the texts, so the holders are walked twice. Both loops must apply the same
// test, or the count would not match what follows: {"@world", "bob", "*"} with reserved_only gives
// a count of 2 and two texts.
void write_holders(ByteWriter& out, const std::vector<std::string>& holders, bool reserved_only) {
  std::size_t n = 0;
  for (const auto& h : holders)
    if (!reserved_only || is_reserved_holder(h)) ++n;
  out.write_u32_len(n);
  for (const auto& h : holders)
    if (!reserved_only || is_reserved_holder(h)) out.write_text(h);
}

void write_form(ByteWriter& out, const Visibility& v, bool bundle_form) {
  // The enum values are the wire tags, and the readers match them as plain 0, 1 and 2.
  out.write_u8(static_cast<std::uint8_t>(v.tier()));
  switch (v.tier()) {
    case Visibility::Tier::Internal:
      break;
    case Visibility::Tier::Restricted:
      write_holders(out, v.holders(), bundle_form);
      break;
    case Visibility::Tier::Embargoed:
      out.write_u64(v.reveal_at());
      break;
  }
}

}  // namespace

void write_visibility(ByteWriter& out, const Visibility& visibility) {
  write_form(out, visibility, false);
}

void write_visibility_bundle_form(ByteWriter& out, const Visibility& visibility) {
  write_form(out, visibility, true);
}

CodecResult<Visibility> read_visibility(ByteCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0:
      return Visibility::internal();
    case 1: {
      // Each item takes at least the 4 bytes of its length. With 40 bytes left, a count of 1000
      // reserves min(1000, 64, 10) = 10 entries; the cap bounds the reservation, not the list.
      auto holders = read_list<std::string>(in, kHolderReserveCap, 4,
                                            [](ByteCursor& c) { return c.read_len_string(); });
      if (!holders) return std::unexpected(std::move(holders.error()));
      return Visibility::restricted(std::move(*holders));
    }
    case 2: {
      auto at = in.read_u64();
      if (!at) return std::unexpected(std::move(at.error()));
      return Visibility::embargoed(*at);
    }
    default:
      return std::unexpected(bad_tag(*tag));
  }
}

CodecResult<void> skip_visibility(ByteCursor& in) {
  auto tag = in.read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case 0:
      return {};
    case 1: {
      auto count = in.read_u32();
      if (!count) return std::unexpected(std::move(count.error()));
      // A count larger than the data ends in a truncation error, since each turn uses up at least
      // a four-byte length.
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto s = in.read_len_slice();
        if (!s) return std::unexpected(std::move(s.error()));
      }
      return {};
    }
    case 2:
      return in.skip(8);
    default:
      return std::unexpected(bad_tag(*tag));
  }
}

CodecResult<std::vector<std::string>> read_reserved_grants(ByteCursor& in) {
  auto bits = in.read_u8();
  if (!bits) return std::unexpected(std::move(bits.error()));
  // The known bits are the lowest two, so a byte above 3 has an unknown bit set. This comparison
  // works only while the known bits leave no gap.
  if (*bits > (kReservedEveryone | kReservedWorld))
    return std::unexpected(
        CodecError::backend(fmt::format("unknown reserved-grant bits 0x{:02x}", *bits)));
  std::vector<std::string> names;
  if (*bits & kReservedEveryone) names.emplace_back(kHolderEveryone);
  if (*bits & kReservedWorld) names.emplace_back(kHolderWorld);
  return names;
}

}  // namespace varn::codec
