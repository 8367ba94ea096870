#pragma once
// Which heads reach each version of the change graph: the one computation behind `heads` and the
// sectioned listing of `log` and `shortlog`.

#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/graph/node_collections.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {

// One version: its description, the positions (in HeadsReport::heads) of every head whose
// ancestry holds it, ascending, and its id.
using VersionReach = core::HeadsReportRow;

struct HeadsReport {
  std::vector<codec::Oid> heads;       // the graph's heads, ascending by id bytes
  std::vector<VersionReach> versions;  // every version, descendants before their ancestors
};

// One ancestry walk per head. Reading the graph of a handle that did not load it stops the
// program, like every graph read.
HeadsReport heads_report(const core::Engine& engine);

}  // namespace varn::work
