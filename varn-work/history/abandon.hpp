#pragma once
// Taking a version out of the live history without deleting anything: a whole fork tip
// (`abandon --head`) or one version of a divergent change. The version stays in the store and the
// change graph; its id joins the position's abandoned set, the tip moves off it when it stood
// there, and one operation records the step so that `varn undo` brings it back.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::work {

// What the divergence check hands to the drop: the change's live versions in graph order, the
// version to drop (one of them), and the abandoned set as loaded.
struct DivergentDrop {
  std::vector<codec::Oid> live;
  codec::Oid version;
  std::set<codec::Oid> abandoned;
};

// The body of `varn abandon [--head] <selector> [--force]`: resolves the selector to one version,
// drops it, and answers the text the user reads (each line ends with a line feed).
std::expected<std::string, CliError> abandon_change(Workspace& workspace, std::string_view selector,
                                                    bool head, bool force);

// Drops one version of a change that has two or more live versions, refusing anything else.
std::expected<void, CliError> abandon_version(Workspace& workspace, const codec::Oid& version,
                                              bool force);

// Drops a live head that is not the dock's only one.
std::expected<void, CliError> abandon_fork_head(Workspace& workspace, const codec::Oid& version,
                                                bool force);

// What a drop has decided before anything is written: the abandoned set to save, where the tip
// goes (when it moves), the operation that records the drop and the readable paths of the version
// the working copy showed before it.
struct AbandonStep {
  std::set<codec::Oid> abandoned;
  std::optional<std::optional<codec::Oid>> new_tip;
  // Write the tip even in a position that follows the graph's heads rather than a recorded tip.
  bool pin_tip = false;
  std::string op_kind = "abandon";
  std::string description;
  std::vector<std::string> shown_paths;
};

// The readable paths of the version the working copy shows now, for the move after a drop.
std::vector<std::string> abandon_shown_paths(Workspace& workspace);

// Writes a drop the handle already made in memory: persists the position, then the abandoned set
// and the tip, records the operation and moves the working tree onto the new working version.
std::expected<void, CliError> publish_abandoned(Workspace& workspace, const AbandonStep& step);

// The drop itself, on a request abandon_version has checked.
std::expected<void, CliError> drop_divergent_version(Workspace& workspace, bool force,
                                                     const DivergentDrop& request);

}  // namespace varn::work
