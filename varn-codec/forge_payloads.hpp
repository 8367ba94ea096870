#pragma once
// The payloads a forge's routes carry both ways: the ingest request, the grant deposit, the
// proposal posture, the proposal records and the propose, withdraw, decline and list requests and
// answers. Writers put the format header 14, 0; readers accept versions 1 to 14 and take bytes a
// newer writer appends after the last field they know as nothing.
//
// A forge is an outside service: every reader refuses a malformed answer with a message that
// names what is wrong, and reserves room by what the bytes present can hold, never by a count.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// The act byte that follows the header of some signed forge payloads: it says what the payload
// asks, so that a signature over one request cannot be replayed as another.
inline constexpr std::uint8_t kActThreadRead = 1;
inline constexpr std::uint8_t kActProposalList = 2;
inline constexpr std::uint8_t kActDecline = 8;
inline constexpr std::uint8_t kActComment = 9;
inline constexpr std::uint8_t kActCommentEdit = 10;
inline constexpr std::uint8_t kActGrantDeposit = 14;

// Most records reserved ahead of reading a list of proposals or of thread comments.
inline constexpr std::size_t kForgeListReserveCap = 4096;

// A flag byte: 0 or 1, anything else refused ("a presence flag reads {}, where 0 or 1 is
// written").
CodecResult<bool> read_strict_flag(ByteCursor& in);

// The act byte after the header, which must be `expected`.
CodecResult<void> read_act(ByteCursor& in, std::uint8_t expected);

// /ingest: the pushed changes' bundle, the generation the push was built on, the heads it
// declares, one kind byte per head (empty when every one is zero) and the heads it retires.
struct IngestRequest {
  Bytes bundle;
  std::uint64_t base_generation = 0;
  std::vector<Oid> heads;
  std::vector<std::uint8_t> kind_bits;
  std::vector<Oid> retire;
  bool operator==(const IngestRequest&) const = default;
};
// The kind bytes are written when one is non-zero or a retire list follows; a head without a
// kind byte of its own is written 0.
CodecResult<Bytes> encode_ingest_request(const IngestRequest& request);
// Kind bytes that are all zero read back as an empty list.
CodecResult<IngestRequest> decode_ingest_request(ByteView payload);

// /grants/deposit: the sealed grants, each as the depositing verb built it.
CodecResult<Bytes> encode_grant_deposit(std::span<const Bytes> grants);
CodecResult<std::vector<Bytes>> decode_grant_deposit(ByteView payload);

// /propose/posture's answer.
struct Posture {
  bool door_open = false;
  bool publishes_metadata = false;
  bool operator==(const Posture&) const = default;
};
Bytes encode_posture(const Posture& posture);
// Exactly two bytes after the header, any non-zero one read as true.
CodecResult<Posture> decode_posture(ByteView answer);

enum class ProposalState : std::uint8_t { kOpen = 0, kWithdrawn = 1, kDeclined = 2, kLanded = 3 };
// "open", "withdrawn", "declined" or "landed".
std::string_view proposal_state_text(ProposalState state);
std::optional<ProposalState> proposal_state_from_text(std::string_view text);

struct Proposal {
  ChangeId change_id;
  Oid tip;
  PublicKey proposer;
  ProposalState state = ProposalState::kOpen;
  std::uint64_t stamp = 0;
  std::optional<std::uint64_t> ended_at;
  bool operator==(const Proposal&) const = default;
};
void write_proposal(ByteWriter& out, const Proposal& proposal);
// A state text other than the four fails with "this host reported the proposal state {}, which
// this build does not know — upgrade rather than reading it as open", the text caged.
CodecResult<Proposal> read_proposal(ByteCursor& in);

// /propose: no act byte. The kind bits are written only when not zero.
struct ProposeRequest {
  std::string ns;
  Oid tip;
  std::vector<Oid> base;
  std::uint8_t kind_bits = 0;
  bool operator==(const ProposeRequest&) const = default;
};
CodecResult<Bytes> encode_propose_request(const ProposeRequest& request);
CodecResult<ProposeRequest> decode_propose_request(ByteView payload);

// What the forge derived for a proposal it filed.
struct ProposeAnswer {
  ChangeId change_id;
  Oid tip;
  std::vector<Oid> stack;
  std::vector<Oid> base;
  bool operator==(const ProposeAnswer&) const = default;
};
CodecResult<Bytes> encode_propose_answer(const ProposeAnswer& answer);
CodecResult<ProposeAnswer> decode_propose_answer(ByteView answer);

// /propose/withdraw: no act byte; the tip is written when there is one.
struct WithdrawRequest {
  std::string ns;
  ChangeId change_id;
  std::optional<Oid> tip;
  bool operator==(const WithdrawRequest&) const = default;
};
CodecResult<Bytes> encode_withdraw_request(const WithdrawRequest& request);
CodecResult<WithdrawRequest> decode_withdraw_request(ByteView payload);

// /propose/decline: act 8; the reason is written when there is one.
struct DeclineRequest {
  std::string ns;
  ChangeId change_id;
  Oid tip;
  std::optional<std::string> reason;
  bool operator==(const DeclineRequest&) const = default;
};
CodecResult<Bytes> encode_decline_request(const DeclineRequest& request);
CodecResult<DeclineRequest> decode_decline_request(ByteView payload);

// /propose/list: act 2 and the namespace; the answer is a counted list of proposals.
CodecResult<Bytes> encode_list_request(std::string_view ns);
// The namespace asked for.
CodecResult<std::string> decode_list_request(ByteView payload);
CodecResult<Bytes> encode_proposal_list(std::span<const Proposal> proposals);
CodecResult<std::vector<Proposal>> decode_proposal_list(ByteView answer);

}  // namespace varn::codec
