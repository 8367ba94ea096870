#pragma once
// `varn view [<glob>... | --clear | --prune] [--force]` (#39): the patterns that scope which
// paths the working tree materializes. What is fetched never changes, so no per-path access
// pattern reaches a relay; paths outside the view stay ciphertext and are carried forward
// untouched on capture. The `view` file lives in the store directory, so a primary and its lanes
// share it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

struct ViewAction {
  enum class Kind : std::uint8_t { kShow, kSet, kClear, kPrune };
  Kind kind = Kind::kShow;
  std::vector<std::string> patterns;  // kSet: the words as given, at least one
};

// The text of the action. Set and Clear re-materialize through a fresh handle, which then
// replaces `workspace`; the view file stays as written when that surface fails.
std::expected<std::string, CliError> cmd_view(Workspace& workspace, const ViewAction& action,
                                              bool force);

// "{n} path(s) outside the view remain on disk — …" when the version the working copy shows
// leaves files outside the view on disk; nothing otherwise.
void leftover_note(const Workspace& workspace, std::string& text);

}  // namespace varn::cli
