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
#include <vector>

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

// The rules a working change has yet to be folded with: those the `.varnattributes` of each head
// outside its line records (neither a version of `line` nor one they descend from). A pull that
// defers on a working change leaves such heads standing, and the fold that follows the signing
// puts the change's bytes under their rules: a seal decided by the disk's rules alone would have
// bytes signed, and pushed, more readably than the tree they join says. Rules that do not open
// whole and clean give nothing to go on and are left out.
std::vector<codec::AttributeRules> standing_head_rules(const Workspace& workspace,
                                                       std::span<const codec::Oid> line);

// Seals each file at the strictest of its own seal and what the standing rules that name its path
// decide (a link by its own rule and its target's). A seal the two rank as unranked stays as the
// capture decided it. Answers whether any seal changed.
bool hold_standing_rules(std::span<const codec::AttributeRules> rules, const TreeCapture& capture,
                         std::span<core::WorkingFile> files);

// The capture's visibilities held to the standing heads' rules, as the signing gates judge them;
// none when those rules move no seal.
std::optional<PathVisibilities> standing_held_visibilities(const Workspace& workspace,
                                                           std::span<const codec::Oid> line,
                                                           const TreeCapture& capture);

// The capture's seals held to the standing heads' rules as a recording of it would hold them, for
// what shows a capture without recording it (`status`).
void hold_capture_to_standing_rules(const Workspace& workspace, std::span<const codec::Oid> line,
                                    TreeCapture& capture);

}  // namespace varn::work
