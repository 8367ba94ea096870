#include "varn-work/sync/unpushed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-net/wire_codecs.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Why a remote gave no head set: the refusal kind and its detail.
struct UnpushedAskFailure {
  UnpushedProbe::Refusal refusal = UnpushedProbe::Refusal::kUnreached;
  std::string reason;
};

// Every version reached from the starts through parents, the starts included; a start the
// graph does not hold contributes only itself.
std::set<codec::Oid> unpushed_reach(const Workspace& workspace,
                                    std::span<const codec::Oid> starts) {
  std::set<codec::Oid> seen;
  std::vector<codec::Oid> pending(starts.begin(), starts.end());
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    for (const codec::Oid& parent : workspace.engine.graph_parents(id)) {
      if (!seen.contains(parent)) pending.push_back(parent);
    }
  }
  return seen;
}

// A version a push would carry: one with no author key, or a signed one. The working change
// (authored, not yet signed) never leaves, so it is never counted as unpushed.
bool unpushed_pushable(const Workspace& workspace, const codec::Oid& id) {
  if (!workspace.engine.graph_author_key(id)) return true;
  return workspace.engine.graph_signature(id).has_value();
}

// A forge's declared heads are its tip, read with one signed `/ref`. A host that cannot be
// reached in time is told apart from one that answered badly, as for a relay's `/haves`. The
// call's own deadline bounds the whole exchange: a forge that trickles its answer a byte at a
// time would otherwise hold `status` for as long as it liked.
std::expected<std::vector<codec::Oid>, UnpushedAskFailure> unpushed_ask_forge_tip(
    const codec::IdentityKeypair& identity, const std::string& url) {
  const net::RouteCall call = net::route_request(net::HostKind::kForge, url, net::Route::kRef);
  const codec::Bytes body = net::signed_or_plain(&identity, {});
  net::PostOutcome posted =
      net::post_route_bytes(call, body, net::forge_answer_kind(net::Route::kRef),
                            net::post_deadline(call.timeout, body.size()));
  if (auto* unreached = std::get_if<net::PostUnreachable>(&posted)) {
    return std::unexpected(
        UnpushedAskFailure{UnpushedProbe::Refusal::kUnreached, std::move(unreached->text)});
  }
  if (auto* failed = std::get_if<net::PostFailed>(&posted)) {
    return std::unexpected(
        UnpushedAskFailure{UnpushedProbe::Refusal::kUnreadable, std::move(failed->text)});
  }
  auto tip = net::read_forge_tip(url, net::Route::kRef, std::get<net::AnswerBody>(posted).view());
  if (!tip) {
    return std::unexpected(UnpushedAskFailure{UnpushedProbe::Refusal::kUnreadable,
                                              net::net_error_display(tip.error())});
  }
  return std::move(tip->heads);
}

// The remote's declared heads, asked over an empty payload. With a keypair the host's `/info`
// is asked first: a forge keeps its heads behind its signed `/ref`, and a relay whose reads are
// authenticated wants the request signed. Without one, or when `/info` fails, the request goes
// unsigned and the relay's own answer says what it makes of that.
std::expected<std::vector<codec::Oid>, UnpushedAskFailure> unpushed_ask_declared_heads(
    const Workspace& workspace, const std::string& url) {
  const codec::IdentityKeypair* signer = nullptr;
  if (workspace.keypair) {
    // Bounded as a whole like the `/ref` that may follow it, by the route's own time-out.
    auto info = net::client_info_within(url, net::kRouteTimeout);
    if (info && info->forge) return unpushed_ask_forge_tip(*workspace.keypair, url);
    if (info && info->authenticated_reads) signer = workspace.keypair.get();
  }
  net::HavesOutcome outcome = net::client_haves(url, signer);
  if (auto* unreached = std::get_if<net::PostUnreachable>(&outcome)) {
    return std::unexpected(
        UnpushedAskFailure{UnpushedProbe::Refusal::kUnreached, std::move(unreached->text)});
  }
  if (auto* failed = std::get_if<net::PostFailed>(&outcome)) {
    return std::unexpected(
        UnpushedAskFailure{UnpushedProbe::Refusal::kUnreadable, std::move(failed->text)});
  }
  return std::move(std::get<std::vector<codec::Oid>>(outcome));
}

// A failed call's text under the refusal's first line: its own later lines (the advice) are
// nested one step further, so they read as part of it.
std::string unpushed_nested_reason(std::string_view reason) {
  std::string out;
  for (const char c : reason) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

std::expected<UnpushedProbe, CliError> query_unpushed(const Workspace& workspace,
                                                      const std::optional<std::string>& remote) {
  const RemoteSelector selector{std::nullopt, remote};
  auto url = resolve_remote(workspace, selector);
  auto config = load_repo_config(workspace.store_dir);
  // A configuration that cannot be read says nothing about whether a remote exists: refusing
  // here keeps a broken file from reading as "no remote to compare against".
  if (!url && !config) {
    return std::unexpected(cli_error(fmt::format(
        "--unpushed: cannot tell which remote to ask — {}.\n  This is a broken config file, not a "
        "repo without a remote; fix or remove it, or pass a URL directly.",
        config.error())));
  }
  std::string name =
      config ? selected_remote_name(*config, selector) : remote.value_or(std::string("origin"));
  if (!url) {
    UnpushedProbe probe;
    probe.remote = std::move(name);
    probe.reason = std::move(url.error());
    probe.refusal = UnpushedProbe::Refusal::kNoRemote;
    return probe;
  }
  auto heads = unpushed_ask_declared_heads(workspace, *url);
  if (!heads) {
    UnpushedProbe probe;
    probe.remote = std::move(name);
    probe.reason = std::move(heads.error().reason);
    probe.refusal = heads.error().refusal;
    return probe;
  }
  return log_unpushed(std::move(name), workspace, *heads);
}

UnpushedProbe log_unpushed(std::string remote, const Workspace& workspace,
                           std::span<const codec::Oid> declared_heads) {
  UnpushedProbe probe;
  probe.remote = std::move(remote);
  // The host chooses how many heads it declares: those this graph lacks are listed and never
  // walked, so the walk and its memory stay within the local history whatever it answers.
  std::vector<codec::Oid> declared(declared_heads.begin(), declared_heads.end());
  std::ranges::sort(declared);
  declared.erase(std::ranges::unique(declared).begin(), declared.end());
  std::vector<codec::Oid> held_heads;
  for (const codec::Oid& head : declared) {
    if (workspace.engine.graph_holds(head)) {
      held_heads.push_back(head);
    } else {
      probe.unknown_remote_heads.push_back(head);
    }
  }
  const std::set<codec::Oid> remote_reach = unpushed_reach(workspace, held_heads);
  const std::vector<codec::Oid> local_heads = repo_heads(workspace);
  for (const codec::Oid& id : unpushed_reach(workspace, local_heads)) {
    if (!remote_reach.contains(id) && unpushed_pushable(workspace, id)) {
      probe.unpushed.push_back(id);
    }
  }
  return probe;
}

CliError unpushed_refusal(const UnpushedProbe& probe) {
  switch (probe.refusal) {
    case UnpushedProbe::Refusal::kNoRemote:
      return cli_error(fmt::format("--unpushed: no remote to compare against — {}", probe.reason));
    case UnpushedProbe::Refusal::kUnreached:
      return cli_error(fmt::format(
          "--unpushed: cannot tell what '{}' holds — could not reach it, so there is no set to "
          "list.\n  {}",
          probe.remote, unpushed_nested_reason(probe.reason)));
    case UnpushedProbe::Refusal::kUnreadable:
    case UnpushedProbe::Refusal::kAnswered:
      break;
  }
  // An answered probe reaching here is a caller's mistake; it is worded as an unreadable answer
  // so that it still refuses rather than lists nothing.
  return cli_error(fmt::format(
      "--unpushed: cannot tell what '{}' holds — it answered, and not with a head set this build "
      "can read.\n  {}",
      probe.remote, unpushed_nested_reason(probe.reason)));
}

}  // namespace varn::work
