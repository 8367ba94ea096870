#pragma once
// The seals a recording carries forward from the tree it replaces. The manifest records no link
// kind, so a link captured at its target's stricter seal comes back out of a checkout (a lane, a
// move of the position) as a regular file that holds the same bytes; its own rule alone would
// seal it more readably, and the recording would take that for a demotion nobody asked for. A
// path that still holds exactly what the previous tree records there, under rules that decide
// its seal as they did when that tree was recorded, keeps the stricter seal it has: only a
// change of rule (through the demotion gate) or of content re-seals it.

#include <optional>
#include <span>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Gives each file the previous version's seal at its path where that seal is stricter than the
// one the rules decided for the capture, the file's bytes are the recorded object's, and the
// previous version's own `.varnattributes` decides the same seal for the path in the shape it has
// now (a link by its own rule and its target's, else its own). A path named in
// `allowed_demotions` is left to the demotion it consents to. Anything that cannot be told (the
// previous rules or object do not open, its rules hold a problem) carries nothing, so the
// recording judges the path as it would without this.
void carry_recorded_seals(Workspace& workspace, const TreeCapture& capture,
                          const std::optional<codec::Oid>& previous,
                          std::span<const std::string> allowed_demotions,
                          std::span<core::WorkingFile> files);

}  // namespace varn::work
