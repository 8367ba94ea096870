#pragma once
// `varn embargo-status <path>`: whether the path's content is embargoed, already revealed, or
// not embargoed. The answer is the seal's, since the seal is what the embargo gate reads; a
// change tree that claims otherwise, or a seal that cannot be read, is said beneath it. It reads
// only, records no operation and writes nothing.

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

// The answer for the path (repository-relative) at the handle's clock, with its note.
std::expected<std::string, CliError> embargo_status_verb(Workspace& workspace,
                                                         std::string_view path);

// Refuses a missing path before anything is opened, then opens the repository and answers.
VerbResult embargo_status_entry(const VerbArgs& args);

}  // namespace varn::cli
