// The proposal routes of the forge double: proposals filed against the repo's landed history,
// their stacks derived afresh at every read, and their threads served a page at a time.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tests/forge_double/forge_namespace.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-net/forge_client.hpp"

namespace varn::forge_double {

namespace {

// Comments per thread page: small, so that a test of a few dozen comments reads several pages.
constexpr std::size_t kThreadPage = 16;

Reply refused(int status, std::string text) {
  return text_reply(status, std::move(text));
}

Reply codec_refusal(const codec::CodecError& error) {
  return refused(400, codec::codec_error_display(error));
}

// Sixteen hex digits stand for the first eight bytes of the id, enough for the texts that say why
// there is no stack; refusals about a proposed tip print it in full.
std::string short_hex(const codec::Oid& id) {
  return codec::hex_encode(id).substr(0, 16);
}

// A failure here is in encoding the double's own answer, hence 500, while codec_refusal gives 400
// for a request that does not decode.
Reply encoded(const codec::CodecResult<codec::Bytes>& bytes) {
  if (!bytes) return refused(500, codec::codec_error_display(bytes.error()));
  return bytes_reply(*bytes);
}

}  // namespace

// The parameter is the proposal's tip and tip_ the repo's. With A landed, B on A and C on B, tip C
// gives the stack B, C and the base A. The walk reads the pool, which holds proposed changes as
// well as landed ones.
codec::Extent ForgeRepo::derive_extent(const codec::Oid& tip) const {
  codec::Extent extent;
  // A return inside the callback leaves only the callback, so the reason is kept here and looked
  // at after it.
  std::optional<std::string> why;
  auto read = pool_->store.with_engine([&](const core::Engine& engine) {
    const std::set<codec::Oid> landed = core::ancestor_closure(engine, tip_.heads);
    if (landed.contains(tip)) {
      why = fmt::format("its tip {} is already part of the repo's landed history", short_hex(tip));
      return;
    }
    // Depth first from the tip over parents, each version once: a landed version is the base
    // and is not walked further; every other one is offered, ancestors before descendants.
    std::set<codec::Oid> seen{tip};
    std::set<codec::Oid> base;
    // Each frame is a version and the index of its next parent to visit; an explicit stack keeps a
    // long history from deepening the call stack.
    std::vector<std::pair<const core::ChangeNode*, std::size_t>> stack;
    const core::ChangeNode* top = engine.graph_node(tip);
    if (top == nullptr) {
      why = fmt::format("its tip {} is not held here", short_hex(tip));
      return;
    }
    stack.emplace_back(top, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      // All parents are done, so the version's offered ancestors are already in the stack and it
      // can follow them.
      if (next == node->parents.size()) {
        extent.stack.push_back(node->version_id);
        stack.pop_back();
        continue;
      }
      // The id is copied and the index advanced before anything is pushed: emplace_back may
      // reallocate the vector, after which node and next would dangle.
      const codec::Oid parent = node->parents[next++];
      // Where two branches meet again in one ancestor, the second arrival stops here, so a version
      // is listed once.
      if (!seen.insert(parent).second) continue;
      if (landed.contains(parent)) {
        base.insert(parent);
        continue;
      }
      const core::ChangeNode* above = engine.graph_node(parent);
      if (above == nullptr) {
        why = fmt::format("its stack reaches {}, which is neither landed nor held here",
                          short_hex(parent));
        return;
      }
      stack.emplace_back(above, 0);
    }
    // The base comes out of a set, so its order is that of the ids and not of the walk.
    extent.base.assign(base.begin(), base.end());
  });
  if (!read) why = net::net_error_display(read.error());
  // A fresh Extent is returned, so a walk that stopped halfway does not leak a partial stack.
  if (why) return codec::Extent{false, {}, {}, std::move(*why)};
  extent.derived = true;
  return extent;
}

// A proposal lands when its tip is among the ancestors of the declared heads, even if the tip is
// not itself a head. One already withdrawn or declined keeps that state.
void ForgeRepo::mark_landed(std::uint64_t now) {
  auto read = pool_->store.with_engine([&](const core::Engine& engine) {
    const std::set<codec::Oid> landed = core::ancestor_closure(engine, tip_.heads);
    for (ProposalEntry& entry : book_.entries) {
      if (entry.record.state != codec::ProposalState::kOpen) continue;
      if (!landed.contains(entry.record.tip)) continue;
      entry.record.state = codec::ProposalState::kLanded;
      entry.record.ended_at = now;
    }
  });
  // A store that cannot be read leaves the proposals as they were: the next ingest marks them.
  (void)read;
}

// Closed and private postures give the same result here: only the owner and the proposer see the
// proposal.
bool ForgeRepo::may_see(const ProposalEntry& entry, const codec::PublicKey& reader,
                        Posture posture) const {
  return posture == Posture::kPublic || reader == owner_ || reader == entry.record.proposer;
}

Reply ForgeRepo::posture(codec::ByteView body, Posture posture) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  // The first flag says whether proposals are taken, the second whether anyone may see them:
  // closed gives false and false, private true and false, public true and true.
  return bytes_reply(
      codec::encode_posture({posture != Posture::kClosed, posture == Posture::kPublic}));
}

Reply ForgeRepo::propose(codec::ByteView body, Posture posture) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto request = codec::decode_propose_request(gated->payload);
  if (!request) return codec_refusal(request.error());
  // The repo's name is inside the signed payload, so a request made for one repo is refused by
  // another.
  if (request->ns != name_)
    return refused(400, "this proposal was signed for another repo than the one it was sent to");
  if (posture == Posture::kClosed) {
    return refused(403,
                   "this repo does not accept proposals: its owner has not opened the contribution "
                   "door");
  }
  // The change id is copied out of the engine's node because the node pointer is used only inside
  // the callback.
  std::optional<codec::ChangeId> change_id;
  bool held = false;
  auto read = pool_->store.with_engine([&](const core::Engine& engine) {
    const core::ChangeNode* node = engine.graph_node(request->tip);
    held = node != nullptr;
    if (node != nullptr) change_id = node->change_id;
  });
  if (!read) return refused(500, net::net_error_display(read.error()));
  if (!held) {
    return refused(400, fmt::format("the proposed tip {} is not held here: stow its changes first",
                                    codec::hex_encode(request->tip)));
  }
  if (!change_id) {
    return refused(400, fmt::format("the proposed tip {} carries no durable change id",
                                    codec::hex_encode(request->tip)));
  }
  // Taken before derive_extent, which reads tip_, and held until the entry is written, so that no
  // ingest moves the heads in between.
  const std::lock_guard guard(mutex_);
  const codec::Extent extent = derive_extent(request->tip);
  // Nothing has been recorded yet, so a tip that has already landed or whose ancestors are not all
  // held leaves the book unchanged.
  if (!extent.derived) return refused(409, "nothing to propose: " + extent.no_stack);
  // Proposals are looked up by change id, not by tip, so a later version of the same change
  // updates its entry instead of adding one.
  ProposalEntry* entry = book_.find(*change_id);
  if (entry == nullptr) {
    book_.entries.push_back({});
    entry = &book_.entries.back();
  }
  // A proposal offered again opens afresh: a new tip, no end, no reason, no extent text.
  entry->record =
      codec::Proposal{*change_id,         request->tip, gated->signer, codec::ProposalState::kOpen,
                      book_.next_stamp++, std::nullopt};
  // The thread is not cleared: comments filed earlier stay with a proposal that is offered again.
  entry->reason.reset();
  entry->extent_text.reset();
  return encoded(
      codec::encode_propose_answer({*change_id, request->tip, extent.stack, extent.base}));
}

// The private posture is passed to may_see whatever the repo's own is, so a signer who is neither
// owner nor proposer gets 404. The owner, who may see the proposal but did not make it, gets the
// 403.
Reply ForgeRepo::withdraw(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto request = codec::decode_withdraw_request(gated->payload);
  if (!request) return codec_refusal(request.error());
  if (request->ns != name_)
    return refused(400, "this withdrawal was signed for another repo than the one it was sent to");
  const std::lock_guard guard(mutex_);
  ProposalEntry* entry = book_.find(request->change_id);
  if (entry == nullptr || !may_see(*entry, gated->signer, Posture::kPrivate))
    return refused(404, "no such proposal here");
  if (entry->record.proposer != gated->signer)
    return refused(403, "only the key that proposed it withdraws a proposal");
  if (entry->record.state != codec::ProposalState::kOpen) {
    return refused(409, fmt::format("the proposal is {}, not open",
                                    codec::proposal_state_text(entry->record.state)));
  }
  // The tip is optional: without one, the withdrawal applies to whatever tip the proposal now has.
  if (request->tip && *request->tip != entry->record.tip)
    return refused(409, "the proposal stands at another tip than the one named");
  entry->record.state = codec::ProposalState::kWithdrawn;
  entry->record.ended_at = core::now_secs();
  return text_reply(200, "withdrawn");
}

Reply ForgeRepo::decline(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto request = codec::decode_decline_request(gated->payload);
  if (!request) return codec_refusal(request.error());
  if (request->ns != name_)
    return refused(400, "this decline was signed for another repo than the one it was sent to");
  // Checked before the lookup, so other signers get the same 403 whether or not the proposal
  // exists.
  if (gated->signer != owner_) return refused(403, "only the repo's owner declines a proposal");
  const std::lock_guard guard(mutex_);
  ProposalEntry* entry = book_.find(request->change_id);
  if (entry == nullptr) return refused(404, "no such proposal here");
  if (entry->record.state != codec::ProposalState::kOpen) {
    return refused(409, fmt::format("the proposal is {}, not open",
                                    codec::proposal_state_text(entry->record.state)));
  }
  // Unlike in a withdrawal, the tip must be named, so a decline written for one tip does not hit a
  // proposal since offered again at another.
  if (request->tip != entry->record.tip)
    return refused(409, "the proposal stands at another tip than the one declined");
  entry->record.state = codec::ProposalState::kDeclined;
  entry->record.ended_at = core::now_secs();
  entry->reason = request->reason;
  return text_reply(200, "declined");
}

Reply ForgeRepo::list(codec::ByteView body, Posture posture) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto ns = codec::decode_list_request(gated->payload);
  if (!ns) return codec_refusal(ns.error());
  if (*ns != name_)
    return refused(400, "this list was signed for another repo than the one it was sent to");
  const std::lock_guard guard(mutex_);
  std::vector<codec::Proposal> visible;
  // Proposals the signer may not see are left out without an error, so the same request can give
  // lists of different length to different keys.
  for (const ProposalEntry& entry : book_.entries)
    if (may_see(entry, gated->signer, posture)) visible.push_back(entry.record);
  return encoded(codec::encode_proposal_list(visible));
}

Reply ForgeRepo::read(codec::ByteView body, Posture posture) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto request = codec::decode_read_request(gated->payload);
  if (!request) return codec_refusal(request.error());
  if (request->ns != name_)
    return refused(400, "this read was signed for another repo than the one it was sent to");
  const std::lock_guard guard(mutex_);
  const ProposalEntry* entry = book_.find(request->change_id);
  // A proposal the reader may not see reads as one that is not here.
  if (entry == nullptr || !may_see(*entry, gated->signer, posture))
    return refused(404, "no such proposal here");
  codec::ReadAnswer answer;
  answer.proposal = entry->record;
  // A text set through set_extent_text takes the place of the derived stack. Otherwise the stack
  // is worked out against the heads of this moment, so a proposal that has landed reads as having
  // none.
  answer.extent = entry->extent_text ? codec::Extent{false, {}, {}, *entry->extent_text}
                                     : derive_extent(entry->record.tip);
  // Positions count from 1: a cursor names the last comment of the page before.
  const std::size_t from = request->cursor ? request->cursor->position : 0;
  std::vector<codec::ThreadComment> page;
  for (std::size_t i = from; i < entry->thread.size() && page.size() < kThreadPage; ++i)
    page.push_back(entry->thread[i]);
  const std::size_t last = from + page.size();
  // last is at least 1 whenever this holds, so last - 1 is a valid index: an empty thread fails
  // the test, and so does a cursor at or past the end, which gets an empty page.
  if (last < entry->thread.size())
    answer.next_page = codec::ThreadCursor{last, entry->thread[last - 1].comment_id};
  answer.thread = std::move(page);
  if (entry->record.state == codec::ProposalState::kDeclined && entry->reason)
    answer.reason = {codec::DeclineReason::Kind::kText, *entry->reason};
  else
    answer.reason = {codec::DeclineReason::Kind::kNone, {}};
  return encoded(codec::encode_read_answer(answer));
}

Reply ForgeRepo::add_comment(const codec::ChangeId& proposal, codec::ByteView envelope,
                             const std::optional<codec::PublicKey>& author) {
  auto verified = net::verify_comment_envelope(envelope);
  if (!verified) return refused(400, verified.error());
  const codec::CommentPayload* payload = &verified->payload;
  const std::lock_guard guard(mutex_);
  ProposalEntry* entry = book_.find(proposal);
  if (entry == nullptr) return refused(404, "no such proposal here");
  // The row says what the envelope says, apart from the author a test may put in its place;
  // what the envelope was signed for is not checked, so a test can file one for another thread.
  codec::ThreadComment row;
  row.comment_id = payload->comment_id;
  // Only the row's author is replaced; the body below still holds the envelope with its real
  // signer.
  row.author = author.value_or(verified->signer);
  row.on = payload->on;
  row.about = payload->about;
  row.replying_to = payload->replying_to;
  // Comments and proposals draw from one counter, which gives them a common order without the
  // clock. It advances before the checks below, so a refused comment leaves a gap.
  row.stamp = book_.next_stamp++;
  row.body = codec::Bytes(envelope.begin(), envelope.end());
  auto same = std::ranges::find_if(
      entry->thread, [&](const codec::ThreadComment& c) { return c.comment_id == row.comment_id; });
  // An edit needs a row with the same comment id and replaces it in place, keeping its position in
  // the thread and so the pages around it. Any other act needs an id that the thread does not have
  // yet.
  if (payload->act == codec::kActCommentEdit) {
    if (same == entry->thread.end()) return refused(404, "an edit of a comment not in the thread");
    row.edited_at = core::now_secs();
    *same = std::move(row);
    return text_reply(200, "edited");
  }
  if (same != entry->thread.end()) return refused(409, "that comment is in the thread already");
  entry->thread.push_back(std::move(row));
  return text_reply(200, "filed");
}

Reply ForgeRepo::set_extent_text(const codec::ChangeId& proposal, std::string text) {
  const std::lock_guard guard(mutex_);
  ProposalEntry* entry = book_.find(proposal);
  if (entry == nullptr) return refused(404, "no such proposal here");
  // An empty text removes the override, and reads derive the stack again; proposing the change
  // anew removes it too.
  if (text.empty())
    entry->extent_text.reset();
  else
    entry->extent_text = std::move(text);
  return text_reply(200, "ok");
}

}  // namespace varn::forge_double
