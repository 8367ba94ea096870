#pragma once
// The capture that verbs handing out or re-sealing content keys run first, so the key they hand
// out is the key of what the working tree holds now, not of what was last recorded.

#include <expected>
#include <span>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Unless `skip` is set, records the working tree into the working change under its description
// ("(working change)" when it has none). With no working change, a tree that adds nothing over
// the version the position stands on records nothing. The demote list is handed to the
// recording's demotion gate; its refusal, or the capture's failure (code error), is returned.
std::expected<void, CliError> capture_before_grant(Workspace& workspace, bool skip,
                                                   std::span<const std::string> demote);

}  // namespace varn::work
