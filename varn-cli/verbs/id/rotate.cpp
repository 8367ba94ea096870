// `id rotate [dir]`: a new keypair, the old one archived beside it, and the re-grant wave that
// re-issues this identity's grants as bundles the new key can apply.

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "varn-cli/verbs/id/key_text.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/regrant_bundle.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/render/id_reports.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kRotateLockedRefusal =
    "refusing to rotate a custody-locked identity: the new keypair would strand the keyring "
    "entries sealed to the old key. Run `varn id unlock --permanent`, then `varn id rotate`, then "
    "`varn id lock` to re-lock under the new key.";

std::string mailmap_line(const codec::PublicKey& key, std::string_view name) {
  return fmt::format("       {} = {}\n", codec::hex_encode(key.bytes), name);
}

// The bundles carry content keys in the clear: a folder the next capture of any working tree over
// this store would take them in from, or the store's own files, are refused before anything is
// persisted or written. Each bundle is judged under the name it is first offered.
std::expected<void, CliError> refuse_captured_wave(const Workspace& workspace,
                                                   const std::string& dir,
                                                   const core::GrantReissue& wave) {
  if (wave.bundles.empty()) return {};
  const std::vector<std::filesystem::path> trees =
      working_trees_over_store(workspace.root, workspace.layout);
  for (const core::ReissuedGrant& grant : wave.bundles) {
    const std::filesystem::path file =
        std::filesystem::path(dir) /
        fmt::format("regrant-{}.bundle", codec::hex_encode(std::span(grant.address.data(), 4)));
    auto where = judge_written_destination(trees, workspace.layout.store_dir, file);
    if (!where) return std::unexpected(cli_error(std::move(where.error())));
    if (where->kind == WrittenDestination::Kind::kSharedMetadata) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write re-grant bundles into {} inside the repository's `.varn` or `.git` "
          "directory: a bundle must never replace the store's own files — name a directory "
          "outside the repository",
          cage_control_chars(dir))));
    }
    if (where->kind == WrittenDestination::Kind::kCaptured) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write re-grant bundles into {} inside {}: they carry content keys in the "
          "clear, and the next capture would record them as `internal` content that every relay "
          "you push to can read — name a directory outside the repository, or one `.varnignore` "
          "excludes",
          cage_control_chars(dir), captured_tree_phrase(*where))));
    }
  }
  return {};
}

}  // namespace

VerbResult id_rotate(Workspace& workspace, const std::string& dir) {
  if (!identity::keypair_file_exists(workspace.store_dir)) {
    return std::unexpected(no_keypair_error(workspace.store_dir));
  }
  if (auto encrypted = identity::keypair_is_encrypted(workspace.store_dir);
      encrypted && *encrypted) {
    return std::unexpected(cli_error(std::string(kRotateLockedRefusal)));
  }
  // The wave is built while the old key still stands, and persisted before any file leaves, so
  // the rows it records are on disk whatever happens to the rotation afterwards.
  auto wave = core::collect_sealed_grants(workspace.engine, workspace.now);
  if (!wave) return std::unexpected(cli_error_from_codec(wave.error()));
  if (auto refused = refuse_captured_wave(workspace, dir, *wave); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  RotateReport report;
  if (!wave->bundles.empty()) {
    const std::filesystem::path into(dir);
    if (auto made = identity::create_private_dirs(into); !made) {
      return std::unexpected(cli_error(fmt::format("create {}: {}", dir, made.error().text)));
    }
    for (const core::ReissuedGrant& grant : wave->bundles) {
      auto written = identity::write_regrant_bundle(into, grant.address, grant.bundle);
      if (!written) return std::unexpected(cli_error(std::move(written.error())));
      report.bundles.push_back({std::move(*written), grant.expires_at});
    }
  }
  report.expired_skipped = wave->expired.size();
  report.unheld_skipped = wave->unavailable.size();
  identity::ArchivedKeypair archived;
  codec::PublicKey old_key;
  codec::PublicKey new_key;
  std::string line;
  {
    // From reading the key it rotates to reading the new `id.pub` back, no other writer of the
    // key files runs: the key this handle opened with may already be another rotation's old one,
    // and two rotations at once would otherwise archive one key twice or leave `id` from one and
    // `id.pub` from the other.
    auto lock = lock_key_files(workspace);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (!identity::keypair_file_exists(workspace.store_dir)) {
      return std::unexpected(no_keypair_error(workspace.store_dir, *lock));
    }
    // Another process may have locked custody since the check above; rotating now would strand
    // the keyring it just sealed to the old key.
    if (auto encrypted = identity::keypair_is_encrypted(workspace.store_dir);
        encrypted && *encrypted) {
      return std::unexpected(cli_error(std::string(kRotateLockedRefusal)));
    }
    auto current = identity::load_identity_keypair(workspace.store_dir);
    if (!current) return std::unexpected(identity_cli_error(current.error()));
    old_key = current->public_key;
    auto kept = identity::archive_keypair(workspace.store_dir, workspace.recorded_now);
    if (!kept) return std::unexpected(identity_cli_error(kept.error()));
    archived = std::move(*kept);
    const codec::IdentityKeypair made = identity::generate_keypair();
    if (auto saved = identity::replace_keypair_plain(
            made, workspace.store_dir, identity::key_comment(workspace.identity_name));
        !saved) {
      return std::unexpected(identity_cli_error(saved.error()));
    }
    new_key = made.public_key;
    auto read = read_id_pub_line(workspace.store_dir);
    if (!read) return std::unexpected(std::move(read.error()));
    line = std::move(*read);
  }
  report.name = workspace.identity_name;
  report.archived_key = archived.private_key;
  report.public_key = line;
  report.mailmap_lines += mailmap_line(old_key, workspace.identity_name);
  report.mailmap_lines += mailmap_line(new_key, workspace.identity_name);
  std::string text = render_rotate_report(report);
  record_workspace_op(workspace, "id", "id rotate (new keypair + re-grant wave)", true);
  return text_outcome(std::move(text));
}

}  // namespace varn::cli::verbs
