#pragma once
// The notes shown under a change's subject: each a name and a text of one or more lines.

#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

struct ChangeNote {
  std::string name;
  std::string text;
};

// The notes recorded for the change, in the order they are shown. Nothing records a note in this
// build yet, so every change answers none.
std::vector<ChangeNote> change_attestations(const Workspace& workspace, const codec::Oid& version);

}  // namespace varn::work
