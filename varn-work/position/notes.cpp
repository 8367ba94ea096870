/*
 * Answers an empty list for each change, reading neither of its arguments.
 */
#include "varn-work/position/notes.hpp"

namespace varn::work {

std::vector<ChangeNote> change_attestations(const Workspace& /*workspace*/,
                                            const codec::Oid& /*version*/) {
  return {};
}

}  // namespace varn::work
