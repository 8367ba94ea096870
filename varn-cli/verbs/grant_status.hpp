#pragma once
// `varn grant-status <path>`: who has been handed the key of the path's current content, when,
// by which delivery and from whom, read from the grant audit trail. A check before `varn maroon`;
// it reads only, records no operation and writes nothing.

#include <expected>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

class VerbArgs;

// The listing of the grants of the content the heads record at the path (repository-relative).
std::expected<std::string, CliError> grant_status_verb(Workspace& workspace, std::string_view path);

// Refuses a missing path before anything is opened, then opens the repository and lists.
VerbResult grant_status_entry(const VerbArgs& args);

}  // namespace varn::cli
