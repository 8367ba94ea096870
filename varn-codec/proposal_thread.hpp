#pragma once
// Reading one proposal off a forge: the read request with its page cursor, the answer (the
// proposal, what the forge derives for it now, one page of its thread, the cursor of the next
// page and the decline reason), the thread's rows and the payload of a signed comment envelope.
// The answer's last three fields are optional tails: a forge that predates them ends early.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

using CommentId = FixedBytes<16, struct CommentIdTag>;

// Where a thread page ends. Pages move forward by position, then by comment id byte by byte.
struct ThreadCursor {
  std::uint64_t position = 0;
  CommentId comment_id;
  auto operator<=>(const ThreadCursor&) const = default;
};

// /propose/read: act 1, the namespace, the proposal, and the cursor when continuing.
struct ReadRequest {
  std::string ns;
  ChangeId change_id;
  std::optional<ThreadCursor> cursor;
  bool operator==(const ReadRequest&) const = default;
};
CodecResult<Bytes> encode_read_request(const ReadRequest& request);
CodecResult<ReadRequest> decode_read_request(ByteView payload);

// What the forge derives for the proposal now: the offered changes deepest first and the landed
// ones they sit on, or its own words for why no stack derives.
struct Extent {
  bool derived = false;
  std::vector<Oid> stack;
  std::vector<Oid> base;
  std::string no_stack;  // when not derived
  bool operator==(const Extent&) const = default;
};

enum class WithdrawnBy : std::uint8_t { kAuthor, kOwner };

// A comment taken back: who did, and what the forge recorded with it (carried, not shown).
struct CommentWithdrawal {
  WithdrawnBy by = WithdrawnBy::kAuthor;
  std::uint64_t recorded = 0;
  bool operator==(const CommentWithdrawal&) const = default;
};

struct ThreadComment {
  CommentId comment_id;
  PublicKey author;
  Oid on;
  std::optional<std::string> about;
  std::optional<CommentId> replying_to;
  std::uint64_t stamp = 0;
  std::optional<std::uint64_t> edited_at;
  // The signed comment envelope, or the withdrawal that replaced it.
  std::variant<Bytes, CommentWithdrawal> body;
  bool operator==(const ThreadComment&) const = default;
};
void write_thread_comment(ByteWriter& out, const ThreadComment& comment);
// A withdrawal text other than "author" or "owner" fails with "this host reported a comment
// withdrawn by {}, which this build does not know", the text caged.
CodecResult<ThreadComment> read_thread_comment(ByteCursor& in);

// The reason a declined proposal carries: a forge that predates reasons, none given, or a text.
struct DeclineReason {
  enum class Kind : std::uint8_t { kPredates, kNone, kText } kind = Kind::kPredates;
  std::string text;
  bool operator==(const DeclineReason&) const = default;
};

struct ReadAnswer {
  Proposal proposal;
  Extent extent;
  // Absent from a forge that predates a proposal's conversation.
  std::optional<std::vector<ThreadComment>> thread;
  std::optional<ThreadCursor> next_page;
  DeclineReason reason;
  bool operator==(const ReadAnswer&) const = default;
};
// Without a thread nothing follows the extent; with one, the next-page flag is always written
// and the reason when it is not in its predates state.
CodecResult<Bytes> encode_read_answer(const ReadAnswer& answer);
CodecResult<ReadAnswer> decode_read_answer(ByteView answer);

// The payload a comment's author signs: act 9 for a comment, 10 for an edit of one, which also
// carries a 32-byte reference to what it edits.
struct CommentPayload {
  std::uint8_t act = kActComment;
  std::string ns;
  ChangeId proposal;
  CommentId comment_id;
  Oid on;
  std::optional<std::string> about;
  std::optional<CommentId> replying_to;
  Oid edit_reference;  // act 10 only
  std::string words;
  bool operator==(const CommentPayload&) const = default;
};
CodecResult<Bytes> encode_comment_payload(const CommentPayload& payload);
// An act other than 9 or 10 fails with "this envelope is act {}, which is neither a comment nor
// an edit of one".
CodecResult<CommentPayload> decode_comment_payload(ByteView payload);

}  // namespace varn::codec
