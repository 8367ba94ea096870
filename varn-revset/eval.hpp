#pragma once
// Revset evaluation: the versions a parsed revset names in the change graph.

#include <cstdint>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::core {
class ContentReader;
class Engine;
}  // namespace varn::core

namespace varn::revset {

class RevsetExpr;

// The versions the expression names, in the change graph's topological order (ancestors first):
// every version the graph holds, abandoned, superseded and working versions included, is a
// candidate, and nothing else is ever answered. Only visible() reads content: through the reader
// at `now`, so the reader decides what this identity can open (the engine's own
// `core::EngineContentReader`, once the escrowed keys due at `now` are released). Evaluation has
// no error of its own: an expression that names nothing answers the empty list. A graph the verb
// did not declare, or a visible() that reaches an object store the verb did not declare, stops
// the program.
std::vector<codec::Oid> run_revset(const RevsetExpr& expr, const core::Engine& engine,
                                   const core::ContentReader& reader, std::uint64_t now);

}  // namespace varn::revset
