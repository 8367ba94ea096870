#pragma once
// `propose`: offering this position's signed stack to a forge repo the user does not own, and the
// proposals afterwards — withdrawing one's own, listing and reading a repo's, declining one at the
// exact version read. The stack travels by /stow as a push's objects do and the claim by
// /propose; the forge's head set is never moved. Before any of the user's work leaves, the user
// is told whether the act is public.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::work {

struct Workspace;

// What an invocation does; with none of the action flags it proposes.
enum class ProposeActionKind : std::uint8_t { kPropose, kWithdraw, kList, kShow, kDecline };

// The action flags as typed (a value flag typed without its value has already been refused).
struct ProposeFlags {
  bool withdraw = false;
  bool list = false;
  std::optional<std::string> show = std::nullopt;
  std::optional<std::string> decline = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
};

// The one thing the flags ask for, or why they ask for none; reads nothing else.
std::expected<ProposeActionKind, CliError> parse_propose_flags(const ProposeFlags& flags);

// The longest reason a decline carries: it is signed as written, so a longer one is refused.
inline constexpr std::size_t kDeclineReasonLimit = 16384;

// The action with its own value read.
struct ProposeAction {
  ProposeActionKind kind = ProposeActionKind::kPropose;
  codec::ChangeId change_id;  // show
  codec::Oid tip;             // decline
  std::optional<std::string> reason;
};

// How a change id typed for `--show` resolves over the local history when it is not a whole id.
using DurableChangeIdResolver =
    std::function<std::expected<codec::ChangeId, CliError>(const Workspace&, std::string_view)>;

// Reads the action's own value (still sending nothing), then resolves the remote, then carries
// the action out. Everything shown goes to standard output as it happens.
std::expected<void, CliError> propose_body(Workspace& workspace, ProposeActionKind kind,
                                           const ProposeFlags& flags,
                                           const RemoteSelector& selector,
                                           const DurableChangeIdResolver& resolve_change);

// Writes one text and a line feed.
using ProposeSink = std::function<void(std::string_view)>;

// The six forge operations propose and withdraw go through, each failure as its display text.
struct ProposeTransport {
  std::function<std::expected<bool, std::string>(std::string_view)> is_forge;
  std::function<std::expected<codec::Posture, std::string>(std::string_view,
                                                           const codec::IdentityKeypair&)>
      posture;
  std::function<std::expected<codec::ForgeTip, std::string>(std::string_view,
                                                            const codec::IdentityKeypair&)>
      forge_tip;
  std::function<std::expected<void, std::string>(std::string_view, const codec::IdentityKeypair&,
                                                 codec::ByteView)>
      stow;
  std::function<std::expected<codec::ProposeAnswer, std::string>(
      std::string_view, const codec::IdentityKeypair&, const codec::ProposeRequest&)>
      propose;
  std::function<std::expected<void, std::string>(std::string_view, const codec::IdentityKeypair&,
                                                 const codec::WithdrawRequest&)>
      withdraw;
};

// The transport over the network.
ProposeTransport network_propose_transport();

// Propose (or, with `withdraw`, withdraw) this position's stack at the URL.
std::expected<void, CliError> send_proposal(const ProposeTransport& transport, Workspace& workspace,
                                            std::string_view url, bool withdraw,
                                            const ProposeSink& sink);

// The one live head a proposal is named by: the graph's heads the abandoned record leaves live,
// less the unsigned working change.
std::expected<codec::Oid, CliError> pick_proposal_tip(const Workspace& workspace);

// The landed versions the stack from the tip sits on: walking from the tip over parents, each
// version once, a version in `landed` is collected and not walked past. Ascending.
std::vector<codec::Oid> proposal_base(
    const codec::Oid& tip, const std::set<codec::Oid>& landed,
    const std::function<std::vector<codec::Oid>(const codec::Oid&)>& parents);
// The same over the local graph, `landed` being the closure of the forge's heads.
std::vector<codec::Oid> proposal_base(const core::Engine& engine, const codec::Oid& tip,
                                      std::span<const codec::Oid> forge_heads);

// The texts. The URL is shown as given (caged by the caller).
std::string render_proposal_list(std::span<const codec::Proposal> proposals, std::string_view url);
// `ns` is this reader's namespace, which every comment's envelope must name.
std::string render_proposal_show(const codec::ReadAnswer& answer, std::string_view url,
                                 std::string_view ns);
std::string render_decline_done(const codec::ChangeId& change_id, std::string_view url,
                                const codec::Oid& tip, bool with_reason);
std::string decline_reason_note(std::string_view url, bool publishes_metadata);

}  // namespace varn::work
