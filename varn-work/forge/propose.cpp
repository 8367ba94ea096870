/*
 * Carries out the propose command: it offers a signed stack to a forge, withdraws it, lists or
 * reads proposals, or declines one. `parse_propose_flags` picks the single action, and
 * `propose_body` then checks its value, the remote and the identity before it hands over to the
 * function for that action. Offering and withdrawing go through a `ProposeTransport` of
 * replaceable calls, while the other actions call the network client directly. Output goes through
 * a sink as it arises, so a disclosure notice is out before the work it speaks of is sent. The
 * render functions only build text, without a final line feed, since the sink adds it.
 */
#include "varn-work/forge/propose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "varn-codec/text_cage.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/push_payload.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/pipeline/pipeline_kinds.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/sync/unpushable_heads.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::cage_control_chars;

constexpr std::string_view kWhy = "a proposal is offered to a namespace";

// Accepts both letter cases and also holds for empty text, so a caller that needs an id must check
// the length too, as `hex_of_length` does.
bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}
// Read with 32 digits for a change id and 64 for a version id.
bool hex_of_length(std::string_view text, std::size_t digits) {
  return text.size() == digits && all_hex(text);
}
// Letters k..z only, the empty text included.
bool only_change_letters(std::string_view text) {
  // None of these letters is a hex digit, so a nonempty word that passes here cannot also pass
  // `all_hex`.
  return std::ranges::all_of(text, [](char c) { return c >= 'k' && c <= 'z'; });
}

// Whether a flag's value has a shape the resolver's own refusal can be shown for. Past that
// (no selector shape at all, or longer than a message quotes) the refusal would list forms the
// flag does not take (`--decline` refuses a change-id prefix) or quote the value whole, so the
// flag names the value, clipped, and its own hint says what it takes.
bool resolvable_flag_value(std::string_view word) {
  // A full version id is the longest value worth quoting whole, so one of exactly 64 characters
  // still passes.
  constexpr std::size_t kWholeVersionHex = 64;
  return word.size() <= kWholeVersionHex && is_selector_shape(word);
}

// The text must already be known as hex of exactly twice the id's size. The decoded result is used
// unchecked and its length decides how many bytes are copied; the callers establish both with
// `hex_of_length`.
template <class Id>
Id id_from_hex(std::string_view text) {
  Id id;
  const auto bytes = codec::hex_decode(text);
  std::ranges::copy(*bytes, id.bytes.begin());
  return id;
}

// Two digits come from one byte, so 16 digits take the first 8 bytes. `digits` should be even, and
// the id must be at least half that many bytes long.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t digits) {
  return codec::hex_encode(bytes.first(digits / 2));
}

// The action's own value: a change id to read, a tip to decline, a reason to sign with it.
std::expected<ProposeAction, CliError> read_action(const Workspace& workspace,
                                                   ProposeActionKind kind,
                                                   const ProposeFlags& flags,
                                                   const DurableChangeIdResolver& resolve_change) {
  // Nothing here contacts the remote, which is what lets the refusals below say that nothing was
  // sent. Offering, withdrawing and listing need no value and pass through with only the kind set.
  ProposeAction action;
  action.kind = kind;
  if (kind == ProposeActionKind::kShow) {
    // The kind is `kShow` only when the flag was given, so the optional holds a value.
    const std::string& word = *flags.show;
    // The two complete spellings, 32 hex digits or letters, are read directly, so a proposal can
    // be shown whose change is not in this workspace. Only other words go to the resolver, which
    // needs the change to be here.
    if (hex_of_length(word, 32)) {
      action.change_id = id_from_hex<codec::ChangeId>(word);
    } else if (auto letters = codec::parse_change_id(word)) {
      action.change_id = *letters;
    } else {
      auto resolved = resolve_change(workspace, word);
      if (!resolved) {
        CliError error = std::move(resolved.error());
        // For an unsuitable word the resolver's message is replaced by a clipped one; for the
        // others it is kept. The hint below is appended in both cases.
        if (!resolvable_flag_value(word))
          error.message = fmt::format("'{}' names no change here", cage_echo(word));
        error.message += fmt::format(
            "\n  ⚠ `{}` takes a proposal's durable change id: the whole id `varn propose --list` "
            "prints, or a shorter letters prefix if you have already pulled the stack it names.",
            "--show");
        return std::unexpected(std::move(error));
      }
      action.change_id = *resolved;
    }
  }
  // Checked whatever the kind is, though `parse_propose_flags` has already refused a reason
  // without `--decline`.
  if (flags.reason) {
    if (flags.reason->empty()) {
      return std::unexpected(cli_error(
          "`--reason` is empty; decline without the flag to give no reason. Nothing was sent.",
          "error"));
    }
    // The size is in bytes, not characters, so an "é" in UTF-8 uses two. A reason of exactly the
    // limit is accepted.
    if (flags.reason->size() > kDeclineReasonLimit) {
      return std::unexpected(cli_error(
          fmt::format("`--reason` is {} bytes, and a decline's reason holds at most {}; it is "
                      "signed as written, so it is refused rather than cut. Nothing was sent.",
                      flags.reason->size(), kDeclineReasonLimit),
          "error"));
    }
    action.reason = flags.reason;
  }
  if (kind == ProposeActionKind::kDecline) {
    const std::string& word = *flags.decline;
    // A full tip is taken as given and not looked up here, so a proposal can be declined without
    // pulling its stack. Whether a proposal stands at that tip is checked against the forge's list
    // in `decline_proposal`.
    if (hex_of_length(word, 64)) {
      action.tip = id_from_hex<codec::Oid>(word);
    } else if (hex_of_length(word, 32) || only_change_letters(word)) {
      // This test must come before the selector is resolved. A word such as `kmz` could otherwise
      // resolve to a version the user did not name. An empty value also ends here, since it passes
      // the letters test.
      return std::unexpected(cli_error(
          fmt::format("`--decline` takes the version it declines, and '{}' reads as a change id, "
                      "which names a proposal across its revisions: declining by it would "
                      "decline whatever version the forge holds when the decline arrives, one "
                      "you may not have read.\n  pass the full tip `varn propose --show "
                      "<change-id>` prints.",
                      cage_echo(word)),
          "error"));
    } else {
      // What is left is a selector, which can name only a version this workspace can resolve. The
      // tip kept is the one it resolves to now.
      auto resolved = resolve_selector(workspace, word);
      if (!resolved) {
        CliError error = std::move(resolved.error());
        if (!resolvable_flag_value(word))
          error.message = fmt::format("'{}' names no version here", cage_echo(word));
        error.message +=
            "\n  ⚠ `--decline` takes the version it declines: the full tip `varn propose --show "
            "<change-id>` prints, or a selector naming a version you have pulled.";
        return std::unexpected(std::move(error));
      }
      action.tip = *resolved;
    }
  }
  return action;
}

// Every action against the forge begins here, so a url that cannot be split into its namespace is
// refused before the first request.
std::expected<std::string, CliError> namespace_of(std::string_view url) {
  auto ns = net::split_forge_url(url, kWhy);
  if (!ns) return std::unexpected(cli_error(std::move(ns.error()), "error"));
  return std::move(*ns);
}

CliError net_failure(const net::NetError& error) {
  return cli_error(net::net_error_display(error), "error");
}

void write_line(std::string_view text) {
  // The line feed is joined to the text first so that both go out in one write. The result of that
  // write is dropped and does not become the command's error.
  std::string line(text);
  line += '\n';
  (void)write_stdout_text(line);
}

// Needs `workspace.keypair` to be set, which `propose_body` ensures; the same holds for the other
// actions below.
std::expected<void, CliError> list_proposals(const Workspace& workspace, std::string_view url,
                                             const ProposeSink& sink) {
  auto ns = namespace_of(url);
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto listed = net::client_propose_list(url, *workspace.keypair, *ns);
  if (!listed) return std::unexpected(net_failure(listed.error()));
  // The url is made displayable and caged before it is printed, while the request above uses it as
  // given.
  sink(render_proposal_list(*listed, cage_control_chars(net::url_for_display(url))));
  return {};
}

std::expected<void, CliError> show_proposal(const Workspace& workspace, std::string_view url,
                                            const codec::ChangeId& change_id,
                                            const ProposeSink& sink) {
  auto ns = namespace_of(url);
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto thread = net::client_read_thread(url, *workspace.keypair, *ns, change_id);
  // This call reports its failure as ready text, not as a `NetError`, so it does not go through
  // `net_failure`.
  if (!thread) return std::unexpected(cli_error(std::move(thread.error()), "error"));
  // The namespace goes along because the renderer checks each comment against it before showing
  // the words.
  sink(render_proposal_show(*thread, cage_control_chars(net::url_for_display(url)), *ns));
  return {};
}

// Finds the proposal by its tip, settles whether a reason can be carried, and only then sends the
// decline. A failure in any earlier step leaves the proposal as it was.
std::expected<void, CliError> decline_proposal(const Workspace& workspace, std::string_view url,
                                               const ProposeAction& action,
                                               const ProposeSink& sink) {
  auto ns = namespace_of(url);
  if (!ns) return std::unexpected(std::move(ns.error()));
  const codec::IdentityKeypair& identity = *workspace.keypair;
  const std::string shown_url = cage_control_chars(net::url_for_display(url));
  auto listed = net::client_propose_list(url, identity, *ns);
  if (!listed) return std::unexpected(net_failure(listed.error()));
  // The match is on the tip, not on the change id, so a proposal revised since the user read it is
  // not found and its new version is not declined by accident.
  const auto found = std::ranges::find_if(
      *listed, [&](const codec::Proposal& proposal) { return proposal.tip == action.tip; });
  if (found == listed->end()) {
    return std::unexpected(cli_error(
        fmt::format("no proposal visible to you at {} stands at tip {}, so nothing was declined: "
                    "it was revised or ended since you read it, or it was never offered here.\n  "
                    "read it again with `varn propose --show <change-id>` and decline the tip "
                    "that prints.",
                    shown_url, codec::hex_encode(action.tip.span())),
        "error"));
  }
  const codec::ChangeId change_id = found->change_id;
  // A decline without a reason skips these two extra requests and the note.
  if (action.reason) {
    auto page = net::client_propose_read(url, identity, codec::ReadRequest{*ns, change_id, {}});
    if (!page) return std::unexpected(net_failure(page.error()));
    // The answer to a read shows whether the forge knows reasons at all. This must be learned
    // before sending, since an older forge would accept the decline and lose the words.
    if (page->reason.kind == codec::DeclineReason::Kind::kPredates) {
      return std::unexpected(cli_error(
          fmt::format("{} predates a decline's reason: it would decline the proposal and drop "
                      "the reason unread, so nothing was sent.\n  decline without `--reason`, or "
                      "once the forge is upgraded.",
                      shown_url),
          "error"));
    }
    auto posture = net::client_propose_posture(url, identity);
    if (!posture) return std::unexpected(net_failure(posture.error()));
    // Printed before the decline goes out, because the reason cannot be edited or taken back
    // afterwards. The posture decides which audience the note names.
    sink(decline_reason_note(shown_url, posture->publishes_metadata));
  }
  // Carries the tip beside the change id, so the signed decline is bound to the version matched
  // above and not to the change as a whole.
  const codec::DeclineRequest request{*ns, change_id, action.tip, action.reason};
  if (auto declined = net::client_propose_decline(url, identity, request); !declined) {
    return std::unexpected(net_failure(declined.error()));
  }
  sink(render_decline_done(change_id, shown_url, action.tip, action.reason.has_value()));
  return {};
}

// Expects a url already caged for display, since it goes into the text unchanged. Both forms state
// that something is disclosed; the flag decides only who can see that the proposal exists.
std::string disclosure_notice(std::string_view url, bool publishes_metadata) {
  if (publishes_metadata) {
    return fmt::format(
        "⚠ proposing to {} is a PUBLIC act.\n  This repo publishes its metadata, so the "
        "EXISTENCE of your proposal is visible to anyone, not only to the repo's owner — "
        "including its change id, its tip, its author, and THE KEY YOU PRESENT IT WITH, which is "
        "this identity's own public key.\n  ⚠ Your presenting key and the change's author are "
        "two records that never merge, and they legitimately differ — carrying a colleague's "
        "signed change is a feature — so presenting one publishes YOUR key beside THEIR "
        "authorship.\n  That flag is the repo owner's setting and not your consent, which is "
        "why you are told BEFORE any of your work leaves: so far only a signed read of this "
        "repo's posture has gone, which told this forge that your key asked about it.\n  Your "
        "content stays sealed either way — existence is not readability.",
        url);
  }
  return fmt::format(
      "proposing to {}: this repo keeps its metadata private, so your proposal's existence is "
      "visible to the repo's owner and to you, and to nobody else.\n  Proposing is still a "
      "disclosure: the changes themselves leave this machine now, and that cannot be recalled.",
      url);
}

// Each line of a text, split at line feeds with a trailing carriage return removed, caged.
std::string indented_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The piece after the last line feed is a line too. "a\r\nb" gives two indented lines, "a\n"
  // gives "a" and a blank one, and empty text gives one blank line. Each starts with a line feed,
  // so the result can follow directly on a heading.
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "\n      " + cage_control_chars(line);
    if (end == std::string_view::npos) break;
    // This may equal the text's length, which `find` and `substr` both accept; the next round then
    // adds the blank last line and stops.
    start = end + 1;
  }
  return out;
}

}  // namespace

// Looks only at which flags are present, not at their values; `read_action` judges those later.
std::expected<ProposeActionKind, CliError> parse_propose_flags(const ProposeFlags& flags) {
  // Tested before the actions are counted, so `--reason` with `--list` gets this message and not
  // one about conflicting flags.
  if (flags.reason && !flags.decline) {
    return std::unexpected(cli_error(
        "`--reason` is the reason for a decline, and goes with `--decline <tip>`; nothing was "
        "sent.",
        "error"));
  }
  // The order here is the order in which conflicting flags are named in the refusal, whatever
  // order the user typed them in.
  const std::array<std::pair<bool, std::pair<std::string_view, ProposeActionKind>>, 4> given{{
      {flags.withdraw, {"--withdraw", ProposeActionKind::kWithdraw}},
      {flags.list, {"--list", ProposeActionKind::kList}},
      {flags.show.has_value(), {"--show", ProposeActionKind::kShow}},
      {flags.decline.has_value(), {"--decline", ProposeActionKind::kDecline}},
  }};
  std::vector<std::string_view> named;
  // Stays as it is when none of the four flags is given: plain `varn propose` offers the stack.
  ProposeActionKind kind = ProposeActionKind::kPropose;
  for (const auto& [present, flag] : given) {
    if (!present) continue;
    named.push_back(flag.first);
    kind = flag.second;
  }
  // With several flags `kind` holds the last one found, so it must not be used before this check.
  // `--list` with `--show` is refused with both names in the message.
  if (named.size() > 1) {
    return std::unexpected(
        cli_error(fmt::format("`{}` each pick what `varn propose` does, and it does one thing per "
                              "invocation; nothing was sent. Pass one of them.",
                              fmt::join(named, "` and `")),
                  "error"));
  }
  return kind;
}

std::expected<void, CliError> propose_body(Workspace& workspace, ProposeActionKind kind,
                                           const ProposeFlags& flags,
                                           const RemoteSelector& selector,
                                           const DurableChangeIdResolver& resolve_change) {
  // A bad flag value is reported first, before a missing remote or identity, and before any
  // request is made.
  auto action = read_action(workspace, kind, flags, resolve_change);
  if (!action) return std::unexpected(std::move(action.error()));
  auto url = resolve_remote(workspace, selector);
  if (!url) return std::unexpected(cli_error(std::move(url.error())));
  // The functions called below dereference the keypair without looking, so this check has to stay
  // ahead of the switch.
  if (!workspace.keypair) {
    return std::unexpected(
        cli_error("no identity keypair — run `varn keygen` to generate one", "error"));
  }
  const ProposeSink sink = write_line;
  switch (action->kind) {
    case ProposeActionKind::kPropose:
      // The boolean selects between offering and withdrawing; both share the forge check at the
      // start of `send_proposal`.
      return send_proposal(network_propose_transport(), workspace, *url, false, sink);
    case ProposeActionKind::kWithdraw:
      return send_proposal(network_propose_transport(), workspace, *url, true, sink);
    case ProposeActionKind::kList:
      return list_proposals(workspace, *url, sink);
    case ProposeActionKind::kShow:
      return show_proposal(workspace, *url, action->change_id, sink);
    case ProposeActionKind::kDecline:
      return decline_proposal(workspace, *url, *action, sink);
  }
  return {};
}

// Wraps the network client's calls and turns each `NetError` into display text, so `send_proposal`
// knows nothing of the network and can run with other functions in their place.
ProposeTransport network_propose_transport() {
  ProposeTransport transport;
  // Takes no identity, so asking what kind of host this is does not present the user's key.
  transport.is_forge = [](std::string_view url) -> std::expected<bool, std::string> {
    auto info = net::client_info_default(url);
    if (!info) return std::unexpected(net::net_error_display(info.error()));
    return info->forge;
  };
  transport.posture =
      [](std::string_view url,
         const codec::IdentityKeypair& identity) -> std::expected<codec::Posture, std::string> {
    auto posture = net::client_propose_posture(url, identity);
    if (!posture) return std::unexpected(net::net_error_display(posture.error()));
    return *posture;
  };
  transport.forge_tip =
      [](std::string_view url,
         const codec::IdentityKeypair& identity) -> std::expected<codec::ForgeTip, std::string> {
    auto tip = net::forge_tip_call(url, identity);
    if (!tip) return std::unexpected(net::net_error_display(tip.error()));
    return std::move(*tip);
  };
  // The host kind is fixed to a forge here, which fits because `send_proposal` has already turned
  // relays away.
  transport.stow = [](std::string_view url, const codec::IdentityKeypair& identity,
                      codec::ByteView bundle) -> std::expected<void, std::string> {
    auto stowed = net::client_stow(net::HostKind::kForge, url, identity, bundle);
    if (!stowed) return std::unexpected(net::net_error_display(stowed.error()));
    return {};
  };
  transport.propose =
      [](std::string_view url, const codec::IdentityKeypair& identity,
         const codec::ProposeRequest& request) -> std::expected<codec::ProposeAnswer, std::string> {
    auto answer = net::client_propose(url, identity, request);
    if (!answer) return std::unexpected(net::net_error_display(answer.error()));
    return std::move(*answer);
  };
  transport.withdraw =
      [](std::string_view url, const codec::IdentityKeypair& identity,
         const codec::WithdrawRequest& request) -> std::expected<void, std::string> {
    auto withdrawn = net::client_propose_withdraw(url, identity, request);
    if (!withdrawn) return std::unexpected(net::net_error_display(withdrawn.error()));
    return {};
  };
  return transport;
}

// Both offering and withdrawing use this choice, so a withdrawal needs the same single live head.
// A workspace with two signed forks is refused for either until they converge.
std::expected<codec::Oid, CliError> pick_proposal_tip(const Workspace& workspace) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  // Stays empty when the slot holds no working version; then no head is excluded on that account.
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  std::vector<codec::Oid> live = repo_heads(workspace);
  // Computed from the full list of heads, before the erase below starts to change it.
  const std::vector<codec::Oid> left = collect_unpushable(live, *abandoned, working);
  // Drops the working version, the heads found unpushable and those that are not sendable. A head
  // with no graph node counts as not sendable.
  std::erase_if(live, [&](const codec::Oid& head) {
    if (working && head == *working) return true;
    if (std::ranges::find(left, head) != left.end()) return true;
    // A head that may not leave (authored, not signed) is no tip either.
    const core::ChangeNode* node = workspace.engine.graph_node(head);
    return node == nullptr || !core::is_sendable(*node);
  });
  if (live.empty()) {
    return std::unexpected(cli_error(
        "nothing to propose: you have signed nothing that could travel.\nRun `varn new` (or sign "
        "the current change) first — an unsigned working change never travels (ADR 0018).",
        "error"));
  }
  // A request has room for one tip, so the user must choose or converge; taking the first head
  // would silently leave out the others.
  if (live.size() > 1) {
    return std::unexpected(cli_error(
        fmt::format("this position has {} live heads, and a proposal is named by ONE tip.\n"
                    "Converge them (`varn adopt`, or abandon a fork with `varn abandon --head`) "
                    "and propose again.",
                    live.size()),
        "error"));
  }
  return live.front();
}

// Walks back from the tip and collects the first landed version met on each path. With C on B on A
// and only A landed, the walk passes C and B and returns A. A tip that has itself landed is its
// own base, and a stack with no landed ancestor gives an empty result.
std::vector<codec::Oid> proposal_base(
    const codec::Oid& tip, const std::set<codec::Oid>& landed,
    const std::function<std::vector<codec::Oid>(const codec::Oid&)>& parents) {
  std::set<codec::Oid> seen{tip};
  std::set<codec::Oid> base;
  std::vector<codec::Oid> pending{tip};
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    // A landed version ends its path: its parents are not walked, so older landed history stays
    // out of the base unless another path reaches it.
    if (landed.contains(id)) {
      base.insert(id);
      continue;
    }
    std::vector<codec::Oid> next = parents(id);
    // Depth first in parent order: the first parent is walked first.
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      // Versions are marked when queued, not when visited, so an ancestor shared by two branches
      // of a merge is walked once.
      if (seen.insert(*it).second) pending.push_back(*it);
    }
  }
  // The set puts the ids in their own order without duplicates, so the result does not depend on
  // the order of the walk.
  return {base.begin(), base.end()};
}

std::vector<codec::Oid> proposal_base(const core::Engine& engine, const codec::Oid& tip,
                                      std::span<const codec::Oid> forge_heads) {
  // The forge's heads alone are not enough. If its head is B on A and the stack forks from A, the
  // walk has to recognize A as landed too.
  const std::set<codec::Oid> landed = core::ancestor_closure(engine, forge_heads);
  return proposal_base(tip, landed, [&](const codec::Oid& id) { return engine.graph_parents(id); });
}

// The order is the contract: host kind, posture and notice, open door, tip and forge heads, then
// the objects and last the proposal. Each check that can refuse comes before the step that
// discloses more.
std::expected<void, CliError> send_proposal(const ProposeTransport& transport, Workspace& workspace,
                                            std::string_view url, bool withdraw,
                                            const ProposeSink& sink) {
  auto ns = namespace_of(url);
  if (!ns) return std::unexpected(std::move(ns.error()));
  const codec::IdentityKeypair& identity = *workspace.keypair;
  const std::string shown_url = cage_control_chars(net::url_for_display(url));
  // Comes before the first call that presents the identity, so a relay is refused without being
  // shown the user's key. It also keeps true what the notice says about what has gone so far.
  auto forge = transport.is_forge(url);
  if (!forge) return std::unexpected(cli_error(std::move(forge.error()), "error"));
  if (!*forge) {
    return std::unexpected(cli_error(
        fmt::format("{} is a relay, not a forge: a proposal is offered to a repo with a tip, and "
                    "a relay has none.\nUse `varn push` to send changes to a relay.",
                    shown_url),
        "error"));
  }

  // Withdrawing sends no objects, so it needs neither the notice nor an open door, and a proposal
  // can be withdrawn after the owner has closed contributions.
  if (withdraw) {
    auto tip = pick_proposal_tip(workspace);
    if (!tip) return std::unexpected(std::move(tip.error()));
    const std::optional<codec::ChangeId> change_id = workspace.engine.graph_change_id(*tip);
    // A proposal is named by its change id, so a tip without one is refused here and no withdrawal
    // is requested.
    if (!change_id) {
      return std::unexpected(cli_error(
          fmt::format("{} carries no durable change id, so it names no proposal — a legacy or "
                      "unauthored change was never admissible as one",
                      hex_prefix(tip->span(), 16)),
          "error"));
    }
    const codec::WithdrawRequest request{*ns, *change_id, *tip};
    if (auto withdrawn = transport.withdraw(url, identity, request); !withdrawn) {
      return std::unexpected(cli_error(std::move(withdrawn.error()), "error"));
    }
    sink(fmt::format(
        "withdrew proposal {} from {}\n  ⚠ this removes the proposal, never the disclosure: what "
        "the forge and its readers already held, they still hold.\n  you may propose it again — "
        "a withdrawal is a declaration, not a deletion.",
        codec::hex_encode(*change_id), shown_url));
    return {};
  }

  auto posture = transport.posture(url, identity);
  if (!posture) return std::unexpected(cli_error(std::move(posture.error()), "error"));
  // Said before any of the user's work leaves: whether the act is public is the owner's setting.
  sink(disclosure_notice(shown_url, posture->publishes_metadata));
  // The notice is already out at this point, but none of the stack is. A closed door ends the
  // command before a tip is even chosen.
  if (!posture->door_open) {
    return std::unexpected(cli_error(
        fmt::format("{} does not accept proposals: its owner has not opened the contribution "
                    "door.\nNothing was sent.",
                    shown_url),
        "error"));
  }
  // A workspace with no tip or with several is refused here, while no object has been stowed.
  auto tip = pick_proposal_tip(workspace);
  if (!tip) return std::unexpected(std::move(tip.error()));
  auto forge_tip = transport.forge_tip(url, identity);
  if (!forge_tip) return std::unexpected(cli_error(std::move(forge_tip.error()), "error"));

  const core::Engine& engine = workspace.engine;
  // `base` is only the boundary where the stack meets landed history and goes into the request.
  // `landed` below is the full set of ancestors and limits which objects are bundled.
  const std::vector<codec::Oid> base = proposal_base(engine, *tip, forge_tip->heads);
  const std::vector<codec::Oid> landed = core::ancestor_set(engine, forge_tip->heads);
  workspace.engine.check_objects();
  const std::vector<codec::Oid> held = core::held_objects_beyond_heads(engine, landed);
  auto bundles = core::build_bundle_default(engine, landed, held, core::kBatchObjectCount,
                                            core::kBatchByteLimit);
  if (!bundles) return std::unexpected(cli_error_from_codec(bundles.error()));
  // A forge reads published content only: the keys of anything else stay here, as on a push.
  for (codec::Bytes& bundle : *bundles) {
    // The bundle is moved in and replaced by the filtered one, so past this loop the list holds
    // only bundles that went through the key filter.
    auto kept =
        core::keys_for_destination(engine, std::move(bundle), core::PushDestination::kForge);
    if (!kept) return std::unexpected(cli_error_from_codec(kept.error()));
    bundle = std::move(*kept);
  }
  // Filtering is complete before this second loop starts, so a failure there leaves everything on
  // this machine.
  for (const codec::Bytes& bundle : *bundles) {
    // The first failure ends the command and no proposal is made. Batches already accepted before
    // it have left.
    if (auto stowed = transport.stow(url, identity, bundle); !stowed) {
      return std::unexpected(cli_error(std::move(stowed.error()), "error"));
    }
  }
  // The stack has left: like a push, the disclosure is a barrier undo does not step back over.
  record_workspace_op_said(workspace, "propose",
                           fmt::format("propose → {}", net::url_for_display(url)), true);
  sink(fmt::format(
      "sent {} object(s) to {} in {} batch(es) by /stow — the same transport a push uses, and it "
      "moves no ref",
      held.size(), shown_url, bundles->size()));

  // The kinds are read from the pipeline as it stands at the tip being offered, so they belong to
  // the same version as the request.
  const JobKinds kinds = load_pipeline_at(workspace, *tip, Trigger::kChange);
  const codec::ProposeRequest request{*ns, *tip, base, kinds.bits};
  // The request holds only ids and job bits, so the objects it names have to be at the forge
  // already; hence it follows the stowing.
  auto answer = transport.propose(url, identity, request);
  if (!answer) return std::unexpected(cli_error(std::move(answer.error()), "error"));
  // The change id, tip and counts come from the forge's answer, not from local values, so the user
  // sees what the forge recorded.
  sink(fmt::format(
      "proposed {} to {}\n  tip {}\n  {} change(s) offered, based on {} landed change(s) the "
      "forge itself walked to\n  it sits OUTSIDE the repo's head set until its owner lands it "
      "(ADR 0075)\n  withdraw it with `varn propose --withdraw`",
      codec::hex_encode(answer->change_id), shown_url, hex_prefix(answer->tip.span(), 16),
      answer->stack.size(), answer->base.size()));
  return {};
}

// Gives one line per proposal in the order received. The url must already be caged.
std::string render_proposal_list(std::span<const codec::Proposal> proposals, std::string_view url) {
  if (proposals.empty()) return fmt::format("no proposals visible to you at {}", url);
  std::string out = fmt::format("proposals at {}:\n", url);
  bool first = true;
  for (const codec::Proposal& proposal : proposals) {
    // The line feed goes between entries, not after them, since the sink ends the text with its
    // own.
    if (!first) out += '\n';
    first = false;
    // The state is padded to 9 columns so that what follows lines up: a state of 4 letters gets 5
    // spaces. The ids are cut to 12 digits, which is 6 bytes each.
    out +=
        fmt::format("  {}  {}  {:<9}{}  proposed by {}", codec::change_id_text(proposal.change_id),
                    hex_prefix(proposal.tip.span(), 12), codec::proposal_state_text(proposal.state),
                    proposal.ended_at ? " (ended)" : "", hex_prefix(proposal.proposer.span(), 12));
  }
  return out;
}

// Builds the page from top to bottom: the proposal, what it is based on, its conversation and, if
// declined, the decision. The tip is printed in full because `--decline` takes it from here, while
// the stack and base ids are only prefixes.
std::string render_proposal_show(const codec::ReadAnswer& answer, std::string_view url,
                                 std::string_view ns) {
  const codec::Proposal& proposal = answer.proposal;
  std::string out = fmt::format(
      "proposal {} at {}\n  tip       {}\n  state     {}\n  proposer  {}",
      codec::change_id_text(proposal.change_id), url, codec::hex_encode(proposal.tip.span()),
      codec::proposal_state_text(proposal.state), codec::hex_encode(proposal.proposer.span()));
  // Any state but open counts as ended, whether by a withdrawal, a decline or otherwise.
  if (proposal.state != codec::ProposalState::kOpen) {
    out += "\n  ⚠ this proposal has ended; the disclosure it made stands.";
  }
  const codec::Extent& extent = answer.extent;
  // Stack and base are read only when the forge could derive them. Otherwise its explanation is
  // shown, and the proposal itself is still printed.
  if (extent.derived) {
    out += fmt::format("\n  stack     {} change(s), deepest first:", extent.stack.size());
    for (const codec::Oid& id : extent.stack) out += "\n    " + hex_prefix(id.span(), 16);
    out += "\n  based on:";
    for (const codec::Oid& id : extent.base) out += "\n    " + hex_prefix(id.span(), 16);
  } else {
    // The forge's own words, which may hold anything.
    out += fmt::format(
        "\n  ⚠ no stack derives from this repo's landed history as it now stands:\n    {}\n  the "
        "proposal is still on file — what moved is what it was built on.",
        cage_control_chars(extent.no_stack));
  }
  // An absent thread and an empty one differ: the first means the forge does not know
  // conversations, the second that nobody has commented.
  if (!answer.thread) {
    out += "\n  thread    this forge predates a proposal's conversation, so none was read";
  } else if (answer.thread->empty()) {
    out += "\n  thread    no comments";
  } else {
    out += fmt::format("\n  thread    {} comment(s), in the order written:", answer.thread->size());
    for (const codec::ThreadComment& comment : *answer.thread) {
      out += fmt::format("\n    {}  by {}  on {}", codec::hex_encode(comment.comment_id),
                         hex_prefix(comment.author.span(), 12), hex_prefix(comment.on.span(), 16));
      if (comment.about) out += "  about " + cage_control_chars(*comment.about);
      if (comment.replying_to) out += "  replying to " + codec::hex_encode(*comment.replying_to);
      if (comment.edited_at)
        out += fmt::format("\n  (edited {})", format_utc_datetime(*comment.edited_at));
      // A withdrawn comment keeps its heading, so replies to it still have something to refer to.
      // It has no words left to check, so the loop moves on.
      if (const auto* withdrawn = std::get_if<codec::CommentWithdrawal>(&comment.body)) {
        out += withdrawn->by == codec::WithdrawnBy::kAuthor ? "\n      withdrawn by its author"
                                                            : "\n      withdrawn by the repo owner";
        continue;
      }
      // The namespace and change id are passed in so that a comment is checked against this
      // proposal. A comment that fails shows the reason in place of its words, and the rest of the
      // thread is still printed.
      auto words = net::check_thread_comment(comment, ns, proposal.change_id);
      if (!words) {
        out += "\n      ⚠ not shown: " +
               cage_control_chars(net::net_error_display(net::NetError::http(words.error())));
      } else if (*words) {
        // The outer result says the check succeeded and the inner one that there are words;
        // without words only the heading remains.
        out += indented_lines(**words);
      }
    }
  }
  // Placed after the thread because the decline closes the conversation.
  if (proposal.state == codec::ProposalState::kDeclined) {
    out += "\n  declined  by the repo owner";
    if (proposal.ended_at) out += " at " + format_utc_datetime(*proposal.ended_at);
    // Three different statements: the forge cannot say, the owner gave no reason, or the owner
    // gave this one. Only the last prints text, caged line by line like a comment.
    switch (answer.reason.kind) {
      case codec::DeclineReason::Kind::kPredates:
        out += ", and this forge predates a decline's reason, so none was read";
        break;
      case codec::DeclineReason::Kind::kNone:
        out += ", giving no reason";
        break;
      case codec::DeclineReason::Kind::kText:
        out +=
            ", giving this reason, on the forge's word (it keeps the words and not the owner's "
            "signature over them):" +
            indented_lines(answer.reason.text);
        break;
    }
  }
  return out;
}

// The tip is printed in full because the decline was signed for exactly that version. The last
// sentence appears only when a reason was sent.
std::string render_decline_done(const codec::ChangeId& change_id, std::string_view url,
                                const codec::Oid& tip, bool with_reason) {
  return fmt::format(
      "declined proposal {} at {}\n  tip {}\n  ⚠ this ends the offer, never the disclosure: the "
      "proposal stays on file as declined, and what the forge and its readers already held, they "
      "still hold.\n  it may be offered again; this decline was signed for the tip above, so a "
      "revised version needs a decline of its own.{}",
      codec::hex_encode(change_id), url, codec::hex_encode(tip.span()),
      with_reason ? "\n  your reason was signed with it, and `varn propose --show` prints it under "
                    "the thread as the proposal's closing event."
                  : "");
}

// Both forms say that the operator can read the reason, since it is not sealed; the flag changes
// only what is said about other readers.
std::string decline_reason_note(std::string_view url, bool publishes_metadata) {
  return fmt::format(
      "⚠ the reason you give with this decline is stored in plaintext beside the proposal at {}: "
      "{}, and the forge's operator can read it on any repo.\n  It is part of the decline, so it "
      "cannot be edited or withdrawn afterwards; a re-proposal clears it, so the proposer can "
      "take it off the proposal by offering it again.",
      url,
      publishes_metadata ? "this repo publishes its metadata, so ANYONE can read it"
                         : "this repo keeps its metadata private, so whoever may see the proposal "
                           "can read it and the public cannot");
}

}  // namespace varn::work
