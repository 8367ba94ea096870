// `varn bundle <file>`: what this position would send a peer that holds none of its history,
// written to one file for a peer to `varn apply`. Ciphertext, signed change records and the keys
// that travel with them; never a private key. Nothing in the repository changes.

#include <fmt/format.h>

#include <expected>
#include <string>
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

VerbResult run_bundle(const VerbArgs& args) {
  const auto positionals = args.positionals();
  if (positionals.empty()) return std::unexpected(cli_error("bundle requires <file>"));
  const std::string file(positionals.front());
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto bundle = core::build_sync_bundle_wrapper(workspace->engine, {});
  if (!bundle) return std::unexpected(cli_error_from_codec(bundle.error()));
  // The file carries the keys of internal content in the clear: only its owner reads it, and a
  // link standing at the name is replaced rather than written through.
  if (auto written = identity::replace_file(file, *bundle, identity::FileAccess::kOwnerOnly);
      !written) {
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", cage_control_chars(file), written.error().text)));
  }
  return text_outcome(fmt::format("wrote {} ({} bytes) — copy it to a peer and `varn apply`\n",
                                  cage_control_chars(file), bundle->size()));
}

}  // namespace varn::cli::verbs
