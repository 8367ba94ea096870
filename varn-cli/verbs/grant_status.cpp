/*
 * Lists the recorded grants for the content that a path currently holds. The path is resolved to a
 * content address and the grants are looked up by that address, so grants made for earlier,
 * different content of the same path do not appear. The entry function handles arguments and opens
 * the repository; the verb function does the lookup and hands rows to the renderer.
 */
#include "varn-cli/verbs/grant_status.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/grant_listings.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

std::expected<std::string, CliError> grant_status_verb(Workspace& workspace,
                                                       std::string_view path) {
  // Manifests hold "/" separators whatever the user typed.
  const std::string shown = codec::to_slash_path(path);
  const identity::PeerRegistry peers = identity::load_peers(workspace.store_dir);
  auto address = core::path_content_address(workspace.engine, shown);
  if (!address) {
    return std::unexpected(
        cli_error(fmt::format("path '{}' not found in current change", cage_control_chars(shown))));
  }
  // The engine's rows are copied field by field into the renderer's own row type, which keeps the
  // rendering code independent of the store's type.
  std::vector<GrantAuditRow> rows;
  for (core::GrantAuditRow& row : core::grants_for_address(workspace.engine.grants, *address)) {
    rows.push_back({std::move(row.grantee), row.grantor_key, row.granted_at});
  }
  // The callback holds `peers` by reference, which works because the text is finished before this
  // function returns; a renderer that kept the callback for later would need its own copy.
  return render_grant_status(shown, rows, [&peers](const codec::PublicKey& key) {
    return identity::identity_display_name(peers, key);
  });
}

VerbResult grant_status_entry(const VerbArgs& args) {
  const std::optional<std::string> path = args.first_positional();
  if (!path) return std::unexpected(cli_error("grant-status requires <path>"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = grant_status_verb(*workspace, *path);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

namespace verbs {

VerbResult run_grant_status(const VerbArgs& args) {
  return grant_status_entry(args);
}

}  // namespace verbs

}  // namespace varn::cli
