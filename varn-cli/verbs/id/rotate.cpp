// `id rotate [dir]`: a new keypair, the old one archived beside it, and the re-grant wave that
// re-issues this identity's sealed grants.

#include <fmt/format.h>

#include "varn-cli/render/id_reports.hpp"
#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-cli/workspace/persist.hpp"
#include "varn-codec/ids.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/public_key_line.hpp"

namespace varn::cli::verbs {

namespace {

std::string mailmap_line(const codec::PublicKey& key, std::string_view name) {
  return fmt::format("       {} = {}\n", codec::hex_encode(key.bytes), name);
}

}  // namespace

VerbResult id_rotate(Workspace& workspace, const std::string& /*dir*/) {
  std::optional<codec::PublicKey> old_key;
  if (workspace.keypair) old_key = workspace.keypair->public_key;
  if (!identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(cli_error(std::string(kNoKeypair)));
  }
  if (auto encrypted = identity::keypair_is_encrypted(workspace.store_dir);
      encrypted && *encrypted) {
    return std::unexpected(cli_error(
        "refusing to rotate a custody-locked identity: the new keypair would strand the keyring "
        "entries sealed to the old key. Run `varn id unlock --permanent`, then `varn id rotate`, "
        "then `varn id lock` to re-lock under the new key."));
  }
  // This build cannot rebuild grant bundles yet; rotating with grants on record would strand
  // their recipients silently, so it refuses instead.
  if (!workspace.engine.grants.empty()) {
    return std::unexpected(cli_error(
        "`varn id rotate` cannot re-issue this identity's grants in this build; nothing was "
        "changed"));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  auto archived = identity::archive_keypair(workspace.store_dir, workspace.now);
  if (!archived) {
    return std::unexpected(cli_error(identity::identity_error_display(archived.error())));
  }
  if (auto made = identity::generate_and_save_keypair(workspace.store_dir,
                                                      key_comment(workspace.identity_name));
      !made) {
    return std::unexpected(cli_error(identity::identity_error_display(made.error())));
  }
  auto line = read_id_pub_line(workspace.store_dir);
  if (!line) return std::unexpected(std::move(line.error()));
  RotateReport report;
  report.name = workspace.identity_name;
  report.archived_key = archived->private_key;
  report.public_key = *line;
  if (old_key) report.mailmap_lines += mailmap_line(*old_key, workspace.identity_name);
  if (auto new_key = identity::parse_public_key_line(*line)) {
    report.mailmap_lines += mailmap_line(*new_key, workspace.identity_name);
  }
  std::string text = render_rotate_report(report);
  record_workspace_op(workspace, "id", "id rotate (new keypair + re-grant wave)", true);
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
