#pragma once
// The one record path of every signed statement (`attest`, `tag`, `notes`): the subject a
// selector names, the role text each requested record becomes, the plaintext gate in front of
// prose, then signing, adding and persisting all of them or none.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/reserved_role.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// A free role (a sign-off or a landmark name); never gated, refused in the reserved namespace.
struct PlainRole {
  std::string role;
};
struct LandmarkNoteRole {
  std::string name;
  std::string message;
};
// Gated only when a reason is given (an empty one included).
struct LandmarkRetireRole {
  std::string name;
  std::optional<std::string> reason;
};
struct NoteRole {
  codec::NoteRecord note;
};
using RecordRole = std::variant<PlainRole, LandmarkNoteRole, LandmarkRetireRole, NoteRole>;

// The version the selector names, refused when it is the working change's current version (its
// id still changes).
std::expected<codec::Oid, CliError> resolve_attestation_subject(const Workspace& workspace,
                                                                std::string_view selector);

std::expected<std::string, CliError> render_role_text(const RecordRole& role);

// Every role is rendered and gated before anything is signed; a failure at any step writes
// nothing.
std::expected<void, CliError> record_attestations(Workspace& workspace, const codec::Oid& subject,
                                                  const std::vector<RecordRole>& roles);

// `attest`: one free role over the subject; the text "attested {hex8} as \"{role}\"".
std::expected<std::string, CliError> attest_body(Workspace& workspace, std::string_view selector,
                                                 std::string_view role);

}  // namespace varn::work
