#pragma once
// `varn blame`: the pieces of the verb that are not the blame engine's.

#include <expected>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// The version blamed when `@` names none: what `HEAD` names.
std::expected<codec::Oid, CliError> resolve_blame_default(const Workspace& workspace);

}  // namespace varn::cli
