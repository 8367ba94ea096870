#pragma once
// Reading an attestation role for display: an ordinary role, or a record of the reserved
// namespace (a note or a landmark) whose fields are separated by U+0001. Only what the
// renderers need to show a role; the codec owns the records themselves.

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::cli::render_detail {

struct ReservedRole {
  enum class Kind : std::uint8_t { kNotReserved, kNote, kLandmark, kMalformed };
  Kind kind = Kind::kNotReserved;
  std::uint64_t number = 0;  // kNote
  std::string name;          // kLandmark
  std::string text;          // kNote, kLandmark
  bool retire = false;       // kLandmark
};

ReservedRole parse_reserved_role(std::string_view role);

}  // namespace varn::cli::render_detail

namespace varn::cli {
using render_detail::parse_reserved_role;
using render_detail::ReservedRole;
}  // namespace varn::cli
