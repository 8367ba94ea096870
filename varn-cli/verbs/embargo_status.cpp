#include "varn-cli/verbs/embargo_status.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/grant_listings.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

std::expected<std::string, CliError> embargo_status_verb(Workspace& workspace,
                                                         std::string_view path) {
  const std::string shown = codec::to_slash_path(path);
  // The heads first; only a path they lack walks the versions, newest first.
  const std::optional<codec::ManifestEntry> entry =
      core::embargo_status_fwd(workspace.engine, shown);
  if (!entry) {
    return std::unexpected(cli_error(
        fmt::format("path '{}' not found in any recorded change", cage_control_chars(shown))));
  }
  // An unreadable seal is no error here: the tree's claim is answered, and labelled as such.
  codec::Visibility answer = entry->visibility;
  EmbargoSource source = EmbargoFromSeal{};
  auto sealed = core::object_visibility(workspace.engine, entry->address);
  if (!sealed) {
    source = EmbargoTreeOnly{codec::codec_error_display(sealed.error())};
  } else {
    // Exact: the same tier, the same holders in the same order, the same reveal time.
    if (!(*sealed == entry->visibility)) source = EmbargoTreeClaims{entry->visibility};
    answer = std::move(*sealed);
  }
  return render_embargo_status(shown, answer, workspace.now) + embargo_claim_warning(source);
}

VerbResult embargo_status_entry(const VerbArgs& args) {
  const std::optional<std::string> path = args.first_positional();
  if (!path) return std::unexpected(cli_error("embargo-status requires <path>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = embargo_status_verb(*workspace, *path);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

namespace verbs {

VerbResult run_embargo_status(const VerbArgs& args) {
  return embargo_status_entry(args);
}

}  // namespace verbs

}  // namespace varn::cli
