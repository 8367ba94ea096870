#pragma once
// The attest/ folder: signed statements about recorded changes as the verbs record and read them
// (the record path every statement goes through, the plaintext gate in front of prose, and the
// resolution of a role or a landmark over the change graph). It includes position/, workspace/,
// text/ and the folders below them.
//
// The plaintext gate: the attestation lane is plaintext that reaches every holder of a change, so
// prose (a landmark message, a retirement reason, a note) may only be recorded on a change whose
// every recorded path is Internal, and a change whose tree cannot be read here is refused too.

#include <expected>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

std::expected<void, CliError> plaintext_gate(const Workspace& workspace, const codec::Oid& subject);

}  // namespace varn::work
