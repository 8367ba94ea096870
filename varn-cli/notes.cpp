/*
 * Answers each workspace and version with an empty list of notes.
 */
#include "varn-cli/notes.hpp"

namespace varn::cli {

std::vector<ChangeNote> change_attestations(const Workspace& /*workspace*/,
                                            const codec::Oid& /*version*/) {
  return {};
}

}  // namespace varn::cli
