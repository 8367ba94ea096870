#pragma once
// What the rest of the system asks of the git mirror's bookkeeping under `.varn/git-mirror/`
// without opening git.

#include <optional>

#include "varn-codec/ids.hpp"

namespace varn::cli {

struct Workspace;

// The version the recorded git `main` stands for; nothing when no mirror is bound or it records
// none. Never fails.
std::optional<codec::Oid> load_git_mirror_state(const Workspace& workspace);

}  // namespace varn::cli
