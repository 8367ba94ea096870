/*
 * Decides a path's visibility from the .varnattributes file at the workspace root. The file must
 * pass in turn the read, the shape check and the UTF-8 check before its rules are parsed and
 * applied, and a failure at any of these becomes an error naming the path.
 */
#include "varn-cli/resolve/attribute_visibility.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/regular_file.hpp"

namespace varn::cli {

std::expected<codec::Visibility, CliError> path_visibility_from_attributes(
    const Workspace& workspace, std::string_view path) {
  const std::filesystem::path file = workspace.root / ".varnattributes";
  const auto refused = [&](std::string_view why) {
    return std::unexpected(cli_error(
        fmt::format("cannot decide the visibility of {}: .varnattributes {} — mend it, then "
                    "resolve again",
                    path, why)));
  };
  std::vector<std::uint8_t> bytes;
  auto read = core::read_regular_file_into(file, bytes, core::kRuleFileBound);
  if (!read) {
    // Only a missing file counts as having no rules. Any other read error is refused, since the
    // file may hold rules for this path that would otherwise be ignored.
    if (read.error() == std::errc::no_such_file_or_directory) {
      return codec::visibility_for_path(codec::AttributeRules{}, path);
    }
    return refused(fmt::format("cannot be read ({})", read.error().message()));
  }
  // The bytes are used only for a regular file within the size bound; the other shapes return
  // before the text is looked at.
  switch (read->shape) {
    case core::FileShape::kRegular:
      break;
    case core::FileShape::kNotRegular:
      return refused("is not a regular file");
    case core::FileShape::kTooLarge:
      return refused("is larger than a rule file may be");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!codec::is_valid_utf8(text)) return refused("is not valid UTF-8 text");
  return codec::visibility_for_path(codec::parse_attributes(text), path);
}

}  // namespace varn::cli
