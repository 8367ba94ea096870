#pragma once
// Role texts that begin with U+0001 form a reserved namespace: the note records of notes and the
// landmark records of tags travel as attestations whose role is such a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/attestation.hpp"

namespace varn::codec {

struct NoteRecord {
  std::uint64_t number = 0;
  std::string text;  // may be empty, may hold the separator
  bool operator==(const NoteRecord&) const = default;
};

enum class ReservedRoleKind : std::uint8_t {
  NotReserved,  // an ordinary role
  Note,
  Landmark,
  Reserved,  // begins with the separator but is no well-formed record
};

struct ReservedRole {
  ReservedRoleKind kind = ReservedRoleKind::NotReserved;
  std::optional<NoteRecord> note;
  std::optional<LandmarkRecord> landmark;
};

bool is_reserved_role(std::string_view role);
// SEP "note" SEP number SEP text.
std::string format_note_role(std::uint64_t number, std::string_view text);
ReservedRole parse_reserved_role(std::string_view role);
// The text after SEP "note" SEP.
std::optional<NoteRecord> parse_note_role(std::string_view payload);
std::optional<NoteRecord> note_role_of(std::string_view role);
// A whole role text, when it is a well-formed landmark record.
std::optional<LandmarkRecord> landmark_role_of(std::string_view role);

}  // namespace varn::codec
