#pragma once
// Releasing escrowed keys whose reveal time has come: they move from the escrow into the keyring.
// Only the maps in memory change; the files follow at the next persist.

#include <cstdint>

#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

// Every escrowed key whose reveal time is at or before `now` leaves the escrow and goes into the
// keyring, replacing a key held there under the same address.
void release_due_escrow(PlainEscrow& escrow, PlainKeyring& keyring, std::uint64_t now);

}  // namespace varn::core
