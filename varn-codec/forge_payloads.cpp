/*
 * Turns forge requests, answers and records into flat byte strings and back: the format header, an
 * act byte for some, then the fields in a fixed order. Nothing in the bytes names a field, so each
 * decoder has to read in exactly the order its encoder writes. Optional tails are recognised by
 * bytes still being left, which is why they come last. A read that fails ends the decoder at once
 * with its error, so a half-filled record is not returned.
 */
#include "varn-codec/forge_payloads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/try_result.hpp"

namespace varn::codec {

namespace {

// A change id, a tip, a proposer, the shortest state text, a stamp and the ended byte.
constexpr std::size_t kProposalMinBytes =
    ChangeId::kSize + Oid::kSize + PublicKey::kSize + 4 + 8 + 1;

CodecResult<FormatHeader> read_header(ByteCursor& in) {
  return in.read_format_header();
}

}  // namespace

// Stricter than the posture bytes and the ended byte of a proposal: there a 2 counts as set, here
// it is an error.
CodecResult<bool> read_strict_flag(ByteCursor& in) {
  VARN_TRY(byte, in.read_u8());
  if (*byte > 1)
    return std::unexpected(CodecError::backend(
        fmt::format("a presence flag reads {}, where 0 or 1 is written", *byte)));
  return *byte == 1;
}

// Has to run before any field is read, so that a payload meant for another act is refused by its
// act and not by whichever field happens to misparse.
CodecResult<void> read_act(ByteCursor& in, std::uint8_t expected) {
  VARN_TRY(act, in.read_u8());
  if (*act != expected)
    return std::unexpected(CodecError::backend(
        fmt::format("this payload is act {}, where act {} is expected", *act, expected)));
  return {};
}

CodecResult<Bytes> encode_ingest_request(const IngestRequest& request) {
  VARN_TRY(head, encode_ingest_head(request.bundle, request.base_generation, request.heads));
  ByteWriter out;
  // Assigning the buffer replaces what the writer holds, so this comes before any write; the tails
  // are then appended behind the head.
  out.buffer() = std::move(*head);
  const bool any_kind = std::ranges::any_of(request.kind_bits, [](auto b) { return b != 0; });
  // The decoder finds the retire list only after one kind byte per head, so a non-empty list
  // forces the kind bytes out even when all are zero. With two heads, no kinds and one retired id,
  // the tail is 0, 0, a count of 1 and the id.
  if (any_kind || !request.retire.empty()) {
    // Looping over the heads, not the kinds, keeps the block at the length the decoder expects:
    // kinds {2} for two heads are written 2, 0, and kinds past the last head are left out.
    for (std::size_t i = 0; i < request.heads.size(); ++i)
      out.write_u8(i < request.kind_bits.size() ? request.kind_bits[i] : 0);
  }
  if (!request.retire.empty()) write_id_list(out, request.retire);
  return std::move(out).finish();
}

CodecResult<IngestRequest> decode_ingest_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  IngestRequest request;
  VARN_TRY(bundle, in.read_len_bytes());
  request.bundle = std::move(*bundle);
  VARN_TRY(generation, in.read_u64());
  request.base_generation = *generation;
  VARN_TRY(heads, read_id_list(in));
  request.heads = std::move(*heads);
  // Ending here means neither tail was sent; both lists stay empty.
  if (in.at_end()) return request;
  // Takes exactly one byte per head, so a single byte left for two heads fails as truncated and is
  // not read as a short list.
  VARN_TRY(kinds, in.read_bytes(request.heads.size()));
  if (std::ranges::any_of(*kinds, [](auto b) { return b != 0; }))
    request.kind_bits.assign(kinds->begin(), kinds->end());
  if (in.at_end()) return request;
  VARN_TRY(retire, read_id_list(in));
  request.retire = std::move(*retire);
  return request;
}

// Each grant carries its own length, so an empty one still takes four bytes and keeps its place in
// the list.
CodecResult<Bytes> encode_grant_deposit(std::span<const Bytes> grants) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(kActGrantDeposit);
  out.write_u32_len(grants.size());
  for (const Bytes& grant : grants) out.write_len_bytes(grant);
  return std::move(out).finish();
}

CodecResult<std::vector<Bytes>> decode_grant_deposit(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  VARN_TRY(act, read_act(in, kActGrantDeposit));
  // SIZE_MAX sets no fixed cap on the room reserved. The 4 is the smallest size of a grant, the
  // length prefix of an empty one, and lets the bytes present bound it instead.
  return read_list<Bytes>(in, SIZE_MAX, 4, [](ByteCursor& c) { return c.read_len_bytes(); });
}

// The capacity of 4 is two header bytes and one byte per flag. The buffer is returned directly, so
// the caller has no error to check.
Bytes encode_posture(const Posture& posture) {
  ByteWriter out(4);
  out.write_format_header();
  out.write_u8(posture.door_open ? 1 : 0);
  out.write_u8(posture.publishes_metadata ? 1 : 0);
  return std::move(out.buffer());
}

CodecResult<Posture> decode_posture(ByteView answer) {
  ByteCursor in(answer);
  VARN_TRY(header, read_header(in));
  // Both bytes are read together: one without the other is a cut answer.
  VARN_TRY(pair, in.read_bytes(2));
  return Posture{(*pair)[0] != 0, (*pair)[1] != 0};
}

// These spellings are part of the wire format: write_proposal sends them and read_proposal matches
// them, so changing one breaks exchange with a peer that has the former text.
std::string_view proposal_state_text(ProposalState state) {
  switch (state) {
    case ProposalState::kOpen:
      return "open";
    case ProposalState::kWithdrawn:
      return "withdrawn";
    case ProposalState::kDeclined:
      return "declined";
    case ProposalState::kLanded:
      return "landed";
  }
  // Only a value outside the four enumerators gets here.
  return "open";
}

// Compares against the output of proposal_state_text, so the spellings are kept in one place. A
// new state must be added to this list too, or its text is refused on reading. The match is exact:
// "Open" gives none.
std::optional<ProposalState> proposal_state_from_text(std::string_view text) {
  for (auto state : {ProposalState::kOpen, ProposalState::kWithdrawn, ProposalState::kDeclined,
                     ProposalState::kLanded})
    if (proposal_state_text(state) == text) return state;
  return std::nullopt;
}

void write_proposal(ByteWriter& out, const Proposal& proposal) {
  out.write_fixed(proposal.change_id);
  out.write_fixed(proposal.tip);
  out.write_fixed(proposal.proposer);
  out.write_text(proposal_state_text(proposal.state));
  out.write_u64(proposal.stamp);
  out.write_opt_u64(proposal.ended_at);
}

// Reads one record from where the cursor stands, in the order of write_proposal. There is no
// header to read, since the enclosing list has already taken it.
CodecResult<Proposal> read_proposal(ByteCursor& in) {
  Proposal proposal;
  VARN_TRY(change_id, in.read_fixed<ChangeId>());
  proposal.change_id = *change_id;
  VARN_TRY(tip, in.read_id32());
  proposal.tip = *tip;
  VARN_TRY(proposer, in.read_fixed<PublicKey>());
  proposal.proposer = *proposer;
  // Read as bytes first: the refusal quotes whatever arrived, valid UTF-8 or not, caged.
  VARN_TRY(state_bytes, in.read_len_slice());
  const std::string_view state_text = as_text(*state_bytes);
  const auto state = proposal_state_from_text(state_text);
  if (!state)
    return std::unexpected(CodecError::backend(
        fmt::format("this host reported the proposal state {}, which this build does not know — "
                    "upgrade rather than reading it as open",
                    cage_control_chars(state_text))));
  proposal.state = *state;
  VARN_TRY(stamp, in.read_u64());
  proposal.stamp = *stamp;
  // The ended byte is a plain test for zero, not a flag.
  VARN_TRY(ended, in.read_opt_u64());
  proposal.ended_at = *ended;
  return proposal;
}

CodecResult<Bytes> encode_propose_request(const ProposeRequest& request) {
  ByteWriter out;
  out.write_format_header();
  out.write_text(request.ns);
  out.write_fixed(request.tip);
  write_id_list(out, request.base);
  // Zero is what the decoder assumes when the byte is absent, so leaving it out loses nothing.
  if (request.kind_bits != 0) out.write_u8(request.kind_bits);
  return std::move(out).finish();
}

CodecResult<ProposeRequest> decode_propose_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  ProposeRequest request;
  VARN_TRY(ns, in.read_len_string());
  request.ns = std::move(*ns);
  VARN_TRY(tip, in.read_id32());
  request.tip = *tip;
  VARN_TRY(base, read_id_list(in));
  request.base = std::move(*base);
  if (!in.at_end()) {
    VARN_TRY(kinds, in.read_u8());
    request.kind_bits = *kinds;
  }
  return request;
}

CodecResult<Bytes> encode_propose_answer(const ProposeAnswer& answer) {
  ByteWriter out;
  out.write_format_header();
  out.write_fixed(answer.change_id);
  out.write_fixed(answer.tip);
  // The two id lists look alike and differ only by position. Swapping them on one side would still
  // decode, with stack and base exchanged.
  write_id_list(out, answer.stack);
  write_id_list(out, answer.base);
  return std::move(out).finish();
}

CodecResult<ProposeAnswer> decode_propose_answer(ByteView bytes) {
  ByteCursor in(bytes);
  VARN_TRY(header, read_header(in));
  ProposeAnswer answer;
  VARN_TRY(change_id, in.read_fixed<ChangeId>());
  answer.change_id = *change_id;
  VARN_TRY(tip, in.read_id32());
  answer.tip = *tip;
  VARN_TRY(stack, read_id_list(in));
  answer.stack = std::move(*stack);
  VARN_TRY(base, read_id_list(in));
  answer.base = std::move(*base);
  return answer;
}

CodecResult<Bytes> encode_withdraw_request(const WithdrawRequest& request) {
  ByteWriter out;
  out.write_format_header();
  out.write_text(request.ns);
  out.write_fixed(request.change_id);
  // No presence byte marks the tip, so it has to stay the last field.
  if (request.tip) out.write_fixed(*request.tip);
  return std::move(out).finish();
}

CodecResult<WithdrawRequest> decode_withdraw_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  WithdrawRequest request;
  VARN_TRY(ns, in.read_len_string());
  request.ns = std::move(*ns);
  VARN_TRY(change_id, in.read_fixed<ChangeId>());
  request.change_id = *change_id;
  // Any byte left over is taken as the start of a tip, so a remainder shorter than 32 bytes is an
  // error and not ignored.
  if (!in.at_end()) {
    VARN_TRY(tip, in.read_id32());
    request.tip = *tip;
  }
  return request;
}

CodecResult<Bytes> encode_decline_request(const DeclineRequest& request) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(kActDecline);
  out.write_text(request.ns);
  out.write_fixed(request.change_id);
  out.write_fixed(request.tip);
  // An empty reason is written as a zero length and so reads back as present; only a missing one
  // writes nothing.
  if (request.reason) out.write_text(*request.reason);
  return std::move(out).finish();
}

CodecResult<DeclineRequest> decode_decline_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  VARN_TRY(act, read_act(in, kActDecline));
  DeclineRequest request;
  VARN_TRY(ns, in.read_len_string());
  request.ns = std::move(*ns);
  VARN_TRY(change_id, in.read_fixed<ChangeId>());
  request.change_id = *change_id;
  VARN_TRY(tip, in.read_id32());
  request.tip = *tip;
  if (!in.at_end()) {
    VARN_TRY(reason, in.read_len_string());
    request.reason = std::move(*reason);
  }
  return request;
}

CodecResult<Bytes> encode_list_request(std::string_view ns) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(kActProposalList);
  out.write_text(ns);
  return std::move(out).finish();
}

CodecResult<std::string> decode_list_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, read_header(in));
  VARN_TRY(act, read_act(in, kActProposalList));
  return in.read_len_string();
}

CodecResult<Bytes> encode_proposal_list(std::span<const Proposal> proposals) {
  ByteWriter out;
  out.write_format_header();
  out.write_u32_len(proposals.size());
  // Records follow each other without a length of their own, so a reader must parse each one in
  // full to find the next.
  for (const Proposal& proposal : proposals) write_proposal(out, proposal);
  return std::move(out).finish();
}

CodecResult<std::vector<Proposal>> decode_proposal_list(ByteView answer) {
  ByteCursor in(answer);
  VARN_TRY(header, read_header(in));
  // The least size is 16 + 32 + 32 + 4 + 8 + 1 = 93 bytes, the 4 being the length prefix of the
  // state text alone. A real record is longer, 97 bytes for "open" without an end, so the figure
  // never underestimates how many records the bytes can hold.
  return read_list<Proposal>(in, kForgeListReserveCap, kProposalMinBytes, read_proposal);
}

}  // namespace varn::codec
