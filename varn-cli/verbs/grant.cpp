// `varn grant <path> <identity> <file>` and `varn grant --relay <remote> <path> <identity>
// [--expires <ts>]`.

#include "varn-cli/verbs/grant.hpp"
#include "varn-net/pipeline_texts.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/position/grant_capture.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/shell_words.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli::verbs {

namespace {

namespace fs = std::filesystem;

// Used twice by `grant_entry`: for a bare `--relay` typed last, and when the flag's value is read,
// so both mistakes get the same words.
constexpr std::string_view kGrantRelayMissing =
    "grant --relay requires a relay name or URL after --relay";
constexpr std::string_view kGrantRelayUsage = "grant --relay <remote> <path> <identity>";
constexpr std::string_view kGrantFileUsage =
    "grant requires <path> <identity> <file>\n  or: grant --relay <remote> <path> <identity>";
// Refused instead of ignored: accepting the flag would let a user believe that a file grant stops
// working at that time.
constexpr std::string_view kGrantFileExpires =
    "--expires is not enforced on the file-grant path (a tag-1 bundle carries no expiry)\n  use: "
    "varn grant --relay <remote> <path> <identity> --expires <ts> — the sealed path enforces it "
    "(#352)";

// The content address the heads give the path.
std::expected<codec::Oid, CliError> grant_path_address(const Workspace& workspace,
                                                       const std::string& path) {
  // Every failure of the lookup becomes this one message. The result depends on the engine's
  // current heads, so callers run their capture first; otherwise the address would be that of the
  // content before it.
  auto address = core::path_content_address(workspace.engine, path);
  if (!address) {
    return std::unexpected(
        cli_error(fmt::format("path '{}' not found in current change", cage_control_chars(path))));
  }
  return *address;
}

// A named remote's URL. A word that names none is a URL only when it is written as one: taken
// as typed, a mistyped remote name would be sent a signed request at whatever host it spells.
std::expected<std::string, CliError> grant_relay_url(const Workspace& workspace,
                                                     const std::string& word) {
  // Configured names win over the URL test. A known remote gives its stored URL, a word containing
  // "://" is taken as typed, and a misspelt name such as "orgin" returns the resolver's own error.
  auto url = resolve_remote(workspace, RemoteSelector{std::nullopt, word});
  if (url) return std::move(*url);
  if (word.find("://") != std::string::npos) return word;
  return std::unexpected(cli_error(std::move(url.error())));
}

std::expected<GrantRequest, CliError> grant_request(const VerbArgs& args,
                                                    const std::vector<std::string>& words,
                                                    const Workspace& workspace) {
  // Reads `words[0]` and `words[1]` without a check, so both callers test the word count first.
  // The gate needs the workspace root and the directory it was found from, hence a call only after
  // the repository is open.
  auto allowances = args.args_visibility_gate(workspace.root, workspace.found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  return GrantRequest{words[0], words[1],
                      args.has_flag("--no-snapshot") || args.has_flag("--ignore-working-copy"),
                      std::move(*allowances)};
}

// A file the next capture of any working tree over this store would take in is refused: its bytes
// carry a content key in the clear.
std::expected<void, CliError> refuse_captured_key_file(const Workspace& workspace,
                                                       const std::string& file) {
  // The verdict is kept and its error is looked at only further down, so that a name which can't
  // be a file at all gets the more exact refusal below and not a general one from this call.
  auto where = judge_written_destination(working_trees_over_store(workspace.root, workspace.layout),
                                         workspace.layout.store_dir, file);
  if (where && where->kind == WrittenDestination::Kind::kSharedMetadata) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to write {} inside the repository's `.varn` or `.git` directory: a grant "
        "bundle must never replace the store's own files — write it outside the repository",
        cage_control_chars(file))));
  }
  // A directory, device or FIFO at the name would be replaced by the bundle, not written.
  std::error_code ec;
  // Asks about the name itself without following a link. A link passes, since the later rename
  // replaces it and not its target; a name that does not exist passes too, as the usual case of a
  // new file. If the query fails, the type test is skipped and the verdict above decides.
  const fs::file_status status = fs::symlink_status(file, ec);
  // Catches names that can never be a file even when nothing exists there: "out/.." has the last
  // part ".." and is refused whether or not "out" exists.
  const fs::path name = fs::path(file).filename();
  if (file.empty() || name == "." || name == ".." ||
      (!ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status))) {
    return std::unexpected(cli_error(
        fmt::format("refusing to write {}: it names no regular file — name the bundle's file",
                    cage_control_chars(file))));
  }
  if (!where) return std::unexpected(cli_error(std::move(where.error())));
  // Shared metadata and errors have been dealt with, so a captured location is the one verdict
  // left to refuse; any other lets the write go ahead.
  if (where->kind != WrittenDestination::Kind::kCaptured) return {};
  return std::unexpected(cli_error(fmt::format(
      "refusing to write {} inside {}: a grant bundle carries its content key in the clear, and "
      "the next capture would record it as `internal` content that every relay you push to can "
      "read — write it outside the repository, or where `.varnignore` excludes it",
      cage_control_chars(file), captured_tree_phrase(*where))));
}

}  // namespace

// Chooses the form by the presence of `--relay`. Flags and word counts are checked before the
// repository is opened, so a usage mistake is reported even outside one. Both forms then build the
// same `GrantRequest` and turn the returned text into the verb's outcome.
VerbResult grant_entry(const VerbArgs& args, GrantClient& client) {
  // A value flag typed last with nothing after it is refused before anything is read: only
  // `--relay` has words of its own for that.
  constexpr MissingValueText kOwnTexts[] = {{"--relay", kGrantRelayMissing}};
  if (auto refused = args.refuse_bare_value_flag(kOwnTexts); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::vector<std::string> words = args.positionals();
  if (args.has_flag("--relay")) {
    auto relay = args.checked_flag_value("--relay", kGrantRelayMissing);
    if (!relay) return std::unexpected(std::move(relay.error()));
    if (!*relay) return std::unexpected(cli_error(std::string(kGrantRelayMissing)));
    auto expires_text = args.checked_flag_value("--expires");
    if (!expires_text) return std::unexpected(std::move(expires_text.error()));
    // Stays empty when the flag is absent, which means a grant without expiry. Text that does not
    // parse as a decimal is an error and never falls back to empty, because that would quietly
    // deliver an unlimited grant.
    std::optional<std::uint64_t> expires_at;
    if (*expires_text) {
      expires_at = codec::parse_plus_decimal_u64(**expires_text);
      if (!expires_at) {
        return std::unexpected(
            cli_error(fmt::format("--expires expects a unix timestamp, got '{}'", **expires_text)));
      }
    }
    if (words.size() < 2) return std::unexpected(cli_error(std::string(kGrantRelayUsage)));
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto request = grant_request(args, words, *workspace);
    if (!request) return std::unexpected(std::move(request.error()));
    auto report = grant_via_relay(*workspace, client, **relay, *request, expires_at);
    if (!report) return std::unexpected(std::move(report.error()));
    return text_outcome(std::move(*report));
  }
  // Tested before the word count, so someone who forgot `--relay` learns why the expiry can't be
  // used instead of getting the general usage text.
  if (args.has_flag("--expires")) return std::unexpected(cli_error(std::string(kGrantFileExpires)));
  if (words.size() < 3) return std::unexpected(cli_error(std::string(kGrantFileUsage)));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto request = grant_request(args, words, *workspace);
  if (!request) return std::unexpected(std::move(request.error()));
  auto report = grant_to_file(*workspace, *request, words[2]);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

VerbResult run_grant(const VerbArgs& args) {
  return grant_entry(args, sync_grant_client());
}

std::expected<std::string, CliError> grant_via_relay(Workspace& workspace, GrantClient& client,
                                                     const std::string& relay_word,
                                                     const GrantRequest& request,
                                                     std::optional<std::uint64_t> expires_at) {
  // Runs before the address lookup so that the grant covers the path's content as captured now.
  // With `no_snapshot` set, the grant is for what the heads already hold.
  if (auto captured =
          capture_before_grant(workspace, request.no_snapshot, request.allowances.demote);
      !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  auto url = grant_relay_url(workspace, relay_word);
  if (!url) return std::unexpected(std::move(url.error()));
  // Tested before the host is built, because `grant_host_for` is handed this keypair.
  if (!workspace.keypair) {
    return std::unexpected(cli_error("no identity keypair — run `varn keygen` to generate one"));
  }
  const GrantHost host = grant_host_for(client, std::move(*url), workspace.keypair);

  const std::string& name = request.identity;
  // Two layers again: an error when the lookup by name fails, and an empty value when the name is
  // simply not registered. Only the second is answered with the advice to add the peer.
  auto key = identity::peer_key_by_name(identity::load_peers(workspace.store_dir), name);
  if (!key) {
    return std::unexpected(cli_error(
        fmt::format("peer '{}': {}", name, identity::identity_error_display(key.error()))));
  }
  if (!*key) {
    return std::unexpected(cli_error(
        fmt::format("peer '{0}' not found — run `varn peer add {0} <pubkey>` first", name)));
  }
  // Sealing needs an x25519 key, which is derived from the peer's registered key. The delivery
  // carries both, so the derived one must come from this same `key`.
  auto x25519 = identity::peer_x25519_public(**key);
  if (!x25519) {
    return std::unexpected(
        cli_error(fmt::format("could not derive x25519 key for '{}': {}", name,
                              identity::identity_error_display(x25519.error()))));
  }
  auto address = grant_path_address(workspace, request.path);
  if (!address) return std::unexpected(std::move(address.error()));
  // Zero stands for content without an embargo. A failed lookup therefore must not be turned into
  // zero: it would look like an ordinary untimed grant, so the function stops here before anything
  // is delivered.
  auto reveal_at = core::object_embargo_time(workspace.engine, *address);
  if (!reveal_at) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to grant '{}' to {}: {}\n  a grant of embargoed content must carry that "
        "embargo's reveal_at, and this one would have to be guessed. Guessing wrong in the only "
        "direction available (an untimed grant) hands out a key the relay would otherwise have "
        "withheld.",
        request.path, name, codec::codec_error_display(reveal_at.error()))));
  }

  // Filled by position, so the values must keep the order of the fields in `SealedDelivery`.
  const SealedDelivery delivery{*address, name, **key, *x25519, *reveal_at, expires_at};
  // Delivery and saving happen in this one call, unlike the file form, which saves the position
  // itself. The operation is recorded at the end of the function, so a failed delivery leaves no
  // entry for it.
  if (auto delivered = sealed_grant_and_persist(workspace, delivery, client, host); !delivered) {
    return std::unexpected(std::move(delivered.error()));
  }

  const std::string_view kind = host.kind_word();
  std::string report =
      fmt::format("delivered sealed grant for '{}' via {} {}\n", cage_control_chars(name), kind,
                  cage_control_chars(net::url_for_display(host.url)));
  report += fmt::format("  {} → {} (sealed, signed, recorded in manifest)\n",
                        cage_control_chars(request.path), cage_control_chars(name));
  // The embargo and the expiry are separate limits and may both be printed: the first delays the
  // release of the key, the second ends the grant's use. An expiry of zero would still be shown,
  // because that test asks whether a value is present and not whether it is nonzero.
  if (*reveal_at != 0) {
    report += fmt::format("  timed: the {} withholds the key until {} (hard embargo, ADR 0027)\n",
                          kind, *reveal_at);
  }
  if (expires_at) {
    report += fmt::format(
        "  expires at {} — `apply_sealed_grant` rejects it for the recipient after that (#20)\n",
        *expires_at);
  }
  report += "  recipient runs `varn pull-grants` to receive it\n";
  record_workspace_op(workspace, "grant", fmt::format("grant {} → {} (sealed)", request.path, name),
                      true);
  return report;
}

std::expected<std::string, CliError> grant_to_file(Workspace& workspace,
                                                   const GrantRequest& request,
                                                   const std::string& file) {
  // This form refuses to run from a lane, and does so before the destination check, the capture
  // and the write.
  if (auto refused = refuse_in_lane(workspace, "`varn grant`")) {
    return std::unexpected(std::move(*refused));
  }
  // Before the capture, so a refused file leaves nothing recorded.
  if (auto refused = refuse_captured_key_file(workspace, file); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto captured =
          capture_before_grant(workspace, request.no_snapshot, request.allowances.demote);
      !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  auto address = grant_path_address(workspace, request.path);
  if (!address) return std::unexpected(std::move(address.error()));
  auto bundle = core::build_grant_bundle(workspace.engine, *address, request.identity,
                                         workspace.now, std::nullopt);
  if (!bundle) return std::unexpected(cli_error_from_codec(bundle.error()));
  // Saved before the file is written: if saving fails, the function returns with no clear key on
  // disk. If the write below fails instead, the position saved here stays saved.
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // The key is in the clear: only the owner may read the file, and it replaces whatever stood at
  // the name (a link included) by rename instead of writing through it.
  if (auto written = identity::replace_file(file, *bundle, identity::FileAccess::kOwnerOnly);
      !written) {
    return std::unexpected(cli_error(fmt::format("write {}: {}", file, written.error().text)));
  }
  std::string report =
      fmt::format("wrote grant bundle {} ({} bytes) — send it to {}\n", cage_control_chars(file),
                  bundle->size(), cage_control_chars(request.identity));
  report += fmt::format("  {} → {} (recorded in manifest)\n", cage_control_chars(request.path),
                        cage_control_chars(request.identity));
  // The bundle names no key to open it with: the file itself is the grant, so it says so. The
  // sealed road is offered only to a name it can seal to, in words that paste back as typed.
  report += fmt::format(
      "  the file carries the content key in the clear: whoever holds it reads {}, so it must "
      "travel privately",
      cage_control_chars(request.path));
  // Looked up after the file is written and used only to choose the closing advice. An error and
  // an unknown name are therefore treated alike, and neither turns a finished grant into a
  // failure.
  auto peer =
      identity::peer_key_by_name(identity::load_peers(workspace.store_dir), request.identity);
  if (peer && *peer) {
    // The words inside the command are quoted for the shell so that they can be pasted, while the
    // name in the prose only has its control characters caged. Swapping the two would break the
    // command for a path with spaces.
    report += fmt::format(
        " — `varn grant --relay <remote> {} {}` delivers the key sealed to {}'s registered key "
        "instead",
        work::paste_ready_word(request.path), work::paste_ready_word(request.identity),
        cage_control_chars(request.identity));
  } else {
    // The sealed road needs the grantee's key here; say so rather than offer a command that
    // fails on the name.
    report +=
        " — `varn grant --relay` delivers a key sealed instead, to a grantee registered here as a "
        "peer (`varn peer add <name> <pubkey>`)";
  }
  report += "\n";
  // Recorded last, once the bundle is on disk, so a write that failed is not listed as a grant
  // operation.
  record_workspace_op(workspace, "grant",
                      fmt::format("grant {} → {}", request.path, request.identity), true);
  return report;
}

}  // namespace varn::cli::verbs
