#pragma once
// Whether a version's whole history is on hand: a shallow or body-deferred store records
// versions whose sealed objects it never received, and a working tree built from such a store
// may lack files no edit of the user removed.

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// True when the object index lists every address named by the version and by each ancestor the
// graph holds; a burned address counts as not held. Ancestors the graph lacks name nothing.
bool history_fully_held(const Engine& engine, const codec::Oid& version);

}  // namespace varn::core
