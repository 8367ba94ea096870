#pragma once
// What the rest of the system asks of the git mirror's bookkeeping under `.varn/git-mirror/`
// without opening git.

#include <expected>
#include <optional>

#include "varn-cli/outcome.hpp"
#include "varn-cli/signing_hazard.hpp"
#include "varn-codec/ids.hpp"

namespace varn::cli {

struct Workspace;

// The version the recorded git `main` stands for; nothing when no mirror is bound or it records
// none. Never fails.
std::optional<codec::Oid> load_git_mirror_state(const Workspace& workspace);

// What the git checkout's `main` already holds of the working change's pending paths, for the
// advice against signing content that landed through git; nothing when there is no checkout
// `main` or nothing matches. Fails only when the working tree's ignore rules cannot be loaded.
std::expected<std::optional<LandedContent>, CliError> load_mirror_view(const Workspace& workspace);

}  // namespace varn::cli
