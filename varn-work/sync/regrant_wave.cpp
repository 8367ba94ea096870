#include "varn-work/sync/regrant_wave.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// A name that keeps "grant-{name}.bundle" a single file name: no separator of either kind (a
// path written with "\" means "/" to this system) and no NUL, which would cut the name short.
bool regrant_name_stays_in_dir(std::string_view grantee) {
  return grantee.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

fs::path regrant_file(const std::string& dir, std::string_view grantee) {
  return fs::path(dir) / fmt::format("grant-{}.bundle", grantee);
}

std::expected<void, CliError> refuse_regrant_destinations(const Workspace& workspace,
                                                          const std::string& dir,
                                                          const core::RegrantWave& wave) {
  const std::vector<fs::path> trees = working_trees_over_store(workspace.root, workspace.layout);
  for (const core::RegrantBundle& entry : wave) {
    if (!regrant_name_stays_in_dir(entry.grantee)) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write the grant bundle for {0}: `grant-{0}.bundle` would not be a file in "
          "{1} — a grantee name holding a path separator or NUL names no file there, and nothing "
          "was re-sealed",
          cage_control_chars(entry.grantee), cage_control_chars(dir))));
    }
    const fs::path file = regrant_file(dir, entry.grantee);
    auto where = judge_written_destination(trees, workspace.layout.store_dir, file);
    if (!where) return std::unexpected(cli_error(std::move(where.error())));
    if (where->kind == WrittenDestination::Kind::kSharedMetadata) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write {} inside the repository's `.varn` or `.git` directory: a grant "
          "bundle must never replace the store's own files — write it outside the repository",
          cage_control_chars(file.string()))));
    }
    if (where->kind == WrittenDestination::Kind::kCaptured) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write {} inside {}: a grant bundle carries its content key in the clear, "
          "and the next capture would record it as `internal` content that every relay you push "
          "to can read — write it outside the repository, or where `.varnignore` excludes it",
          cage_control_chars(file.string()), captured_tree_phrase(*where))));
    }
  }
  return {};
}

std::expected<void, CliError> sign_and_persist_reseal(Workspace& workspace,
                                                      const core::ResealResult& result,
                                                      const std::string& dir) {
  if (auto signed_version = sign_change_record(workspace, result.version); !signed_version) {
    return std::unexpected(std::move(signed_version.error()));
  }
  if (auto refused = refuse_regrant_destinations(workspace, dir, result.wave); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // The re-seal stands on every head: a position that keeps its tip on one of them moves onto it,
  // as one that follows its first head does, or the next change would fork beside the re-seal.
  StagedPositionFiles staged;
  if (workspace.tip) {
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(result.version);
    if (std::ranges::find(parents, *workspace.tip) != parents.end()) staged.tip = result.version;
  }
  return persist_position(workspace, ViewGuard::kWhenWritten, staged);
}

std::expected<std::string, CliError> write_regrant_wave(const std::string& dir,
                                                        const core::RegrantWave& wave) {
  if (wave.empty()) return std::string();
  if (const std::error_code ec = core::create_directories_step(dir, "regrant: mkdir")) {
    return std::unexpected(
        cli_error(fmt::format("create {}: {}", cage_control_chars(dir), ec.message())));
  }
  std::string report;
  for (const core::RegrantBundle& entry : wave) {
    const fs::path file = regrant_file(dir, entry.grantee);
    // The key is in the clear: only the owner may read the file, and a link at the name is
    // replaced by rename instead of written through.
    if (auto written = identity::replace_file(file, entry.bundle, identity::FileAccess::kOwnerOnly);
        !written) {
      return std::unexpected(cli_error(
          fmt::format("write {}: {}", cage_control_chars(file.string()), written.error().text)));
    }
    const std::string name = cage_control_chars(entry.grantee);
    report +=
        fmt::format("  grant bundle for {0}: {1} ({2} bytes) — send to {0} then `varn apply`\n",
                    name, cage_control_chars(file.string()), entry.bundle.size());
  }
  return report;
}

}  // namespace varn::work
