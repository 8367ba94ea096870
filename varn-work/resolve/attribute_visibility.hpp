#pragma once
// The resolve/ folder: what resolving a conflict needs below the verb. It includes position/ and
// workspace/.
//
// The visibility a resolution is sealed at: what the working tree's `.varnattributes`, as it
// stands on disk now (captured or not), gives the path.

#include <expected>
#include <string_view>

#include "varn-codec/visibility.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// Reads the root's `.varnattributes` afresh; a missing one is no rule. A file that cannot be
// read, is no regular file, is too large or is not UTF-8 is refused by name: taking it for no
// rule would seal a path its rules restrict at the default tier.
std::expected<codec::Visibility, CliError> path_visibility_from_attributes(
    const Workspace& workspace, std::string_view path);

}  // namespace varn::work
