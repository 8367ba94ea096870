// `varn bundle <file>`: what this position would send a peer that holds none of its history,
// written to one file for a peer to `varn apply`. Ciphertext, signed change records and the keys
// that travel with them; never a private key. Nothing in the repository changes.

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace fs = std::filesystem;

VerbResult run_bundle(const VerbArgs& args) {
  const auto positionals = args.positionals();
  if (positionals.empty()) return std::unexpected(cli_error("bundle requires <file>"));
  const std::string file(positionals.front());
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto bundle = core::build_sync_bundle_wrapper(workspace->engine, {});
  if (!bundle) return std::unexpected(cli_error_from_codec(bundle.error()));
  // Only a file (or a link, which is replaced rather than written through) gives way to the
  // bundle: a device, pipe, socket or directory at the name is someone else's, and renaming over
  // it would take it away from everyone who uses it.
  std::error_code ec;
  const fs::file_status standing = fs::symlink_status(fs::path(file), ec);
  if (fs::exists(standing) && !fs::is_regular_file(standing) && !fs::is_symlink(standing)) {
    return std::unexpected(
        cli_error(fmt::format("write {}: something other than a file stands there; name a file",
                              cage_control_chars(file))));
  }
  // The file carries the keys of internal content in the clear: only its owner reads it.
  if (auto written = identity::replace_file(file, *bundle, identity::FileAccess::kOwnerOnly);
      !written) {
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", cage_control_chars(file), written.error().text)));
  }
  return text_outcome(fmt::format("wrote {} ({} bytes) — copy it to a peer and `varn apply`\n",
                                  cage_control_chars(file), bundle->size()));
}

}  // namespace varn::cli::verbs
