/*
 * Builds and parses role texts that carry structured records behind a leading separator. Parsing
 * peels off that separator, reads the kind up to the next one and hands the remainder to that
 * kind's parser. The two whole-role helpers go through the same parse and keep the result when the
 * kind matches.
 */
#include "varn-codec/reserved_role.hpp"

#include <limits>

namespace varn::codec {

namespace {

// Decimal digits with at most one leading '+', fitting 64 bits unsigned.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Strips one sign, so "+7" parses as 7, while "+" and "++7" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_reserved_role(std::string_view role) {
  return !role.empty() && role.front() == kRoleSeparator;
}

std::string format_note_role(std::uint64_t number, std::string_view text) {
  std::string out;
  out += kRoleSeparator;
  out += "note";
  out += kRoleSeparator;
  out += std::to_string(number);
  out += kRoleSeparator;
  out += text;
  return out;
}

std::optional<NoteRecord> parse_note_role(std::string_view payload) {
  // Splits at the first separator; later ones stay in the text, so a note holding separators
  // survives a round trip.
  std::size_t sep = payload.find(kRoleSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  auto number = parse_u64(payload.substr(0, sep));
  if (!number) return std::nullopt;
  return NoteRecord{*number, std::string(payload.substr(sep + 1))};
}

ReservedRole parse_reserved_role(std::string_view role) {
  ReservedRole out;
  if (!is_reserved_role(role)) return out;
  // The fallback for the rest of the function: a missing second separator, an unknown kind or a
  // malformed payload leaves it standing.
  out.kind = ReservedRoleKind::Reserved;
  std::string_view rest = role.substr(1);
  std::size_t sep = rest.find(kRoleSeparator);
  if (sep == std::string_view::npos) return out;
  std::string_view kind = rest.substr(0, sep);
  std::string_view payload = rest.substr(sep + 1);
  if (kind == "note") {
    if ((out.note = parse_note_role(payload))) out.kind = ReservedRoleKind::Note;
  } else if (kind == "landmark") {
    if ((out.landmark = parse_landmark_role(payload))) out.kind = ReservedRoleKind::Landmark;
  }
  return out;
}

std::optional<NoteRecord> note_role_of(std::string_view role) {
  auto parsed = parse_reserved_role(role);
  if (parsed.kind != ReservedRoleKind::Note) return std::nullopt;
  return parsed.note;
}

std::optional<LandmarkRecord> landmark_role_of(std::string_view role) {
  auto parsed = parse_reserved_role(role);
  if (parsed.kind != ReservedRoleKind::Landmark) return std::nullopt;
  return parsed.landmark;
}

}  // namespace varn::codec
