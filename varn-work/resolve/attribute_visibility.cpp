/*
 * Decides the visibility a path is sealed at by loading the attribute rules of the workspace root
 * and matching the path against them; when the rules cannot be loaded, the error carries both the
 * path and the reason.
 */
#include "varn-work/resolve/attribute_visibility.hpp"

#include <fmt/format.h>

#include <string>

#include "varn-codec/attributes.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<codec::Visibility, CliError> path_visibility_from_attributes(
    const Workspace& workspace, std::string_view path) {
  auto rules = attribute_rules_strictly(workspace.root);
  if (!rules) {
    return std::unexpected(cli_error(
        fmt::format("cannot decide the visibility of {}: .varnattributes {} — mend it, then "
                    "resolve again",
                    path, rules.error())));
  }
  return codec::visibility_for_path(*rules, path);
}

}  // namespace varn::work
