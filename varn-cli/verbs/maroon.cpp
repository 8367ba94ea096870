// `varn maroon [--hard] <path> <identity> [dir]`.

#include "varn-cli/verbs/maroon.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/grant_capture.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/sync/regrant_wave.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli::verbs {

namespace {

// Cuts one identity off from a path's future content by re-sealing that content, then answers a
// text report. run_maroon turns words and flags into a MaroonRequest; maroon_verb checks it,
// captures, and calls maroon_and_persist for the re-seal and the persist. The operation is
// recorded once the position is persisted and before bundle files are written, so an error from
// the files does not mean that the re-seal failed. The re-seal gets the user's words raw, while
// the report prints them caged.
constexpr std::string_view kMaroonUsage = "maroon requires <path> <identity> [dir]";

// A re-seal's codec refusal, its names caged: they are the user's words, printed back.
CliError maroon_codec_error(const codec::CodecError& error) {
  CliError cli = cli_error_from_codec(error);
  cli.message = cage_control_chars(cli.message);
  return cli;
}

}  // namespace

std::expected<core::MaroonResult, CliError> maroon_and_persist(Workspace& workspace,
                                                               const std::string& path,
                                                               const std::string& identity,
                                                               const codec::IdentityKeypair* signer,
                                                               const std::string& dir) {
  auto result = core::maroon_reseal(workspace.engine, path, identity, workspace.now, signer);
  if (!result) return std::unexpected(maroon_codec_error(result.error()));
  // The result is lent to this call and moved out below, so the move has to stay last. A refusal
  // here drops the result, and the caller then records no operation and writes no bundle.
  if (auto persisted = sign_and_persist_reseal(workspace, *result, dir); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return std::move(*result);
}

std::expected<std::string, CliError> maroon_verb(Workspace& workspace,
                                                 const MaroonRequest& request) {
  // A value here means a refusal, the reverse of the std::expected checks below, which is why this
  // test has no negation.
  if (auto refused = refuse_in_lane(workspace, "`varn maroon`")) {
    return std::unexpected(std::move(*refused));
  }
  // The caged copies are for messages. The re-seal takes request.path and request.identity
  // untouched, because identities are compared by exact text and a caged name could miss its
  // grant.
  const std::string identity = cage_control_chars(request.identity);
  const std::string path = cage_control_chars(request.path);
  // Tested before the capture and the re-seal, so a hard maroon without a key stops with neither
  // done.
  if (request.hard && !workspace.keypair) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to hard-maroon {0}: this repo has no identity key, so it cannot sign the "
        "revocation request that asks peers to drop the key — and since #503 an unsigned request "
        "is refused by every receiver. Run `varn keygen` to mint a key, or use `varn maroon {1} "
        "{0}` (forward maroon), which re-seals without anyone else's cooperation.",
        identity, path)));
  }
  // The skip flag is handed down rather than tested here, so this call is made either way. An
  // error ends the verb before the re-seal.
  if (auto captured =
          capture_before_grant(workspace, request.skip_capture, request.allowances.demote);
      !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  // Null selects the forward maroon. The keypair check above makes the pointer non-null for a hard
  // request, so it cannot turn into a forward one unnoticed. The workspace keeps ownership of the
  // key.
  const codec::IdentityKeypair* signer = request.hard ? workspace.keypair.get() : nullptr;
  auto result = maroon_and_persist(workspace, request.path, request.identity, signer, request.dir);
  if (!result) return std::unexpected(std::move(result.error()));
  // Recorded at once, before any bundle file: a failed write must still leave the barrier, or
  // `undo` would step back over the re-seal.
  record_workspace_op(workspace, "maroon",
                      fmt::format("maroon {} ⁄ {}", request.path, request.identity), true);

  // The first four bytes of the new address print as eight hex digits, enough to recognise the
  // object but not its full id.
  std::string report =
      fmt::format("{} {} from {} (new oid: {})\n", request.hard ? "hard-marooned" : "marooned",
                  identity, path, codec::hex_encode(std::span(result->address.bytes).first(4)));
  if (request.hard) {
    report += fmt::format(
        "  signed revocation recorded — peers who recorded YOU as the grantor of this object to "
        "{} will drop their copy of the old key on next bundle apply (a signer who never granted "
        "it cannot revoke it)\n",
        identity);
  }
  report += fmt::format("  {} no longer has future access\n", identity);
  for (const std::string& name : result->unnamed) {
    report += fmt::format(
        "  no grant bundle for {}: the name holds a path separator, so it names no file in {} — "
        "grant them the new content under another name with `varn grant`\n",
        cage_control_chars(name), cage_control_chars(request.dir));
  }
  if (result->wave.empty()) {
    report += "  (no remaining grantees — content is now accessible only to you)\n";
    return report;
  }
  // On a failed write the report built so far is dropped and the error alone is returned, though
  // the re-seal is already persisted and recorded.
  auto lines = write_regrant_wave(request.dir, result->wave);
  if (!lines) return std::unexpected(std::move(lines.error()));
  report += *lines;
  report += "  also run `varn bundle` to ship the re-sealed object to all peers\n";
  return report;
}

VerbResult run_maroon(const VerbArgs& args) {
  // This check and the word count come before the repository is opened, so a malformed command
  // line is answered without one.
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::vector<std::string> words = args.positionals();
  if (words.size() < 2) return std::unexpected(cli_error(std::string(kMaroonUsage)));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  // Aggregate initialisation follows the member order of MaroonRequest. The last two values are
  // both bool, so swapping them would still compile. With two words dir is ".", and with a third
  // word `out` it is "out".
  MaroonRequest request{words[0],
                        words[1],
                        words.size() > 2 ? words[2] : std::string("."),
                        std::move(*allowances),
                        args.has_flag("--hard"),
                        args.has_flag("--no-snapshot") || args.has_flag("--ignore-working-copy")};
  auto report = maroon_verb(*workspace, request);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
