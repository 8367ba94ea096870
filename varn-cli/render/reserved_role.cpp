/*
 * Splits a role string into the fields a renderer shows. A role that does not begin with the
 * separator keeps the default kind, not reserved. Any other is marked malformed first and gets its
 * real kind only after its checks have passed, so every early return reports a malformed role with
 * the remaining fields at their defaults.
 */
#include "varn-cli/render/reserved_role.hpp"

#include <charconv>
#include <optional>

namespace varn::cli::render_detail {

namespace {

constexpr char kSep = '\x01';

// One optional leading '+', then digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: 18446744073709551616 is all digits but one past the 64-bit maximum, so it
  // gives no value.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ReservedRole parse_reserved_role(std::string_view role) {
  ReservedRole out;
  if (role.empty() || role.front() != kSep) return out;
  out.kind = ReservedRole::Kind::kMalformed;
  const std::string_view rest = role.substr(1);
  const std::size_t sep = rest.find(kSep);
  if (sep == std::string_view::npos) return out;
  const std::string_view kind = rest.substr(0, sep);
  const std::string_view payload = rest.substr(sep + 1);
  if (kind == "note") {
    const std::size_t s = payload.find(kSep);
    if (s == std::string_view::npos) return out;
    const auto number = parse_u64(payload.substr(0, s));
    if (!number) return out;
    out.kind = ReservedRole::Kind::kNote;
    out.number = *number;
    // The text is everything after the number's separator, so it may be empty or contain further
    // separators.
    out.text = std::string(payload.substr(s + 1));
    return out;
  }
  if (kind == "landmark") {
    const std::size_t s1 = payload.find(kSep);
    if (s1 == std::string_view::npos) return out;
    const std::string_view word = payload.substr(0, s1);
    if (word != "retire" && word != "note") return out;
    const std::string_view after = payload.substr(s1 + 1);
    const std::size_t s2 = after.find(kSep);
    // A landmark needs a non-empty name, so a separator at position 0 is malformed; its text may
    // be empty.
    if (s2 == std::string_view::npos || s2 == 0) return out;
    out.kind = ReservedRole::Kind::kLandmark;
    out.retire = word == "retire";
    out.name = std::string(after.substr(0, s2));
    out.text = std::string(after.substr(s2 + 1));
    return out;
  }
  return out;
}

}  // namespace varn::cli::render_detail
