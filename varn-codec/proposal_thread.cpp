/*
 * Converts proposal reads, their answers and comment payloads between structs and bytes. Fields
 * carry no names or tags, so an encoder and its decoder must keep the same order, and the shared
 * cursor, extent and optional-field helpers come in matching pairs. Decoders fill a struct step by
 * step through one ByteCursor and give up at the first failure. An answer may end early at set
 * points after its extent, and the struct's defaults then tell the caller which fields did not
 * arrive.
 */
#include "varn-codec/proposal_thread.hpp"

#include <fmt/format.h>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/try_result.hpp"

namespace varn::codec {

namespace {

// A comment id, an author, an on-version, two flags, a stamp, a flag and the body's flag.
constexpr std::size_t kCommentMinBytes =
    CommentId::kSize + PublicKey::kSize + Oid::kSize + 1 + 1 + 8 + 1 + 1;

// A cursor is a position and a comment id with no flag of its own. The caller marks its presence:
// a request by having bytes left, an answer by a flag in front.
void write_cursor(ByteWriter& out, const ThreadCursor& cursor) {
  out.write_u64(cursor.position);
  out.write_fixed(cursor.comment_id);
}

CodecResult<ThreadCursor> read_cursor(ByteCursor& in) {
  ThreadCursor cursor;
  VARN_TRY(position, in.read_u64());
  cursor.position = *position;
  VARN_TRY(id, in.read_fixed<CommentId>());
  cursor.comment_id = *id;
  return cursor;
}

void write_opt_text(ByteWriter& out, const std::optional<std::string>& text) {
  out.write_presence(text.has_value());
  if (text) out.write_text(*text);
}

// Two layers keep absence and failure apart: an empty optional is a successful read of flag 0,
// while a bad flag or cut text is an error. The flag must be 0 or 1, unlike the first byte of an
// extent.
CodecResult<std::optional<std::string>> read_opt_text(ByteCursor& in) {
  VARN_TRY(present, read_strict_flag(in));
  if (!*present) return std::optional<std::string>{};
  VARN_TRY(text, in.read_len_string());
  return std::optional<std::string>(std::move(*text));
}

template <class Fixed>
CodecResult<std::optional<Fixed>> read_opt_fixed_strict(ByteCursor& in) {
  VARN_TRY(present, read_strict_flag(in));
  if (!*present) return std::optional<Fixed>{};
  VARN_TRY(value, in.read_fixed<Fixed>());
  return std::optional<Fixed>(*value);
}

CodecResult<std::optional<std::uint64_t>> read_opt_u64_strict(ByteCursor& in) {
  VARN_TRY(present, read_strict_flag(in));
  if (!*present) return std::optional<std::uint64_t>{};
  VARN_TRY(value, in.read_u64());
  return std::optional<std::uint64_t>(*value);
}

// These words are the wire form. read_thread_comment compares against the same two, so a change
// here must be made there too.
std::string_view withdrawn_by_text(WithdrawnBy by) {
  return by == WithdrawnBy::kOwner ? "owner" : "author";
}

// The first byte selects the layout: two id lists when a stack derives, otherwise one text. Only
// the chosen side is written, so values set on the other side do not survive a round trip.
void write_extent(ByteWriter& out, const Extent& extent) {
  out.write_u8(extent.derived ? 1 : 0);
  if (extent.derived) {
    write_id_list(out, extent.stack);
    write_id_list(out, extent.base);
  } else {
    out.write_text(extent.no_stack);
  }
}

CodecResult<Extent> read_extent(ByteCursor& in) {
  Extent extent;
  // A plain test for zero: any other byte means a stack follows.
  VARN_TRY(derived, in.read_u8());
  // Reading 7 and writing the extent again gives 1, so the bytes may differ although the struct is
  // equal.
  extent.derived = *derived != 0;
  if (extent.derived) {
    VARN_TRY(stack, read_id_list(in));
    extent.stack = std::move(*stack);
    VARN_TRY(base, read_id_list(in));
    extent.base = std::move(*base);
  } else {
    VARN_TRY(text, in.read_len_string());
    extent.no_stack = std::move(*text);
  }
  return extent;
}

}  // namespace

CodecResult<Bytes> encode_read_request(const ReadRequest& request) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(kActThreadRead);
  out.write_text(request.ns);
  out.write_fixed(request.change_id);
  // The cursor has no flag, so its presence shows only in the bytes that remain. It must stay the
  // last field.
  if (request.cursor) write_cursor(out, *request.cursor);
  return std::move(out).finish();
}

CodecResult<ReadRequest> decode_read_request(ByteView payload) {
  ByteCursor in(payload);
  VARN_TRY(header, in.read_format_header());
  VARN_TRY(act, read_act(in, kActThreadRead));
  ReadRequest request;
  VARN_TRY(ns, in.read_len_string());
  request.ns = std::move(*ns);
  VARN_TRY(change_id, in.read_fixed<ChangeId>());
  request.change_id = *change_id;
  // One byte past the proposal id is enough to expect a whole cursor, so a cut cursor is an error
  // and not a request for the first page.
  if (!in.at_end()) {
    VARN_TRY(cursor, read_cursor(in));
    request.cursor = *cursor;
  }
  return request;
}

void write_thread_comment(ByteWriter& out, const ThreadComment& comment) {
  out.write_fixed(comment.comment_id);
  out.write_fixed(comment.author);
  out.write_fixed(comment.on);
  write_opt_text(out, comment.about);
  out.write_opt_fixed(comment.replying_to);
  out.write_u64(comment.stamp);
  out.write_opt_u64(comment.edited_at);
  // The body's flag picks the variant: 1 and the envelope's bytes, or 0 followed by who withdrew
  // the comment and the recorded number.
  if (const auto* envelope = std::get_if<Bytes>(&comment.body)) {
    out.write_u8(1);
    out.write_len_bytes(*envelope);
  } else {
    const auto& withdrawal = std::get<CommentWithdrawal>(comment.body);
    out.write_u8(0);
    out.write_text(withdrawn_by_text(withdrawal.by));
    out.write_u64(withdrawal.recorded);
  }
}

CodecResult<ThreadComment> read_thread_comment(ByteCursor& in) {
  ThreadComment comment;
  VARN_TRY(id, in.read_fixed<CommentId>());
  comment.comment_id = *id;
  VARN_TRY(author, in.read_fixed<PublicKey>());
  comment.author = *author;
  VARN_TRY(on, in.read_id32());
  comment.on = *on;
  VARN_TRY(about, read_opt_text(in));
  comment.about = std::move(*about);
  VARN_TRY(replying_to, read_opt_fixed_strict<CommentId>(in));
  comment.replying_to = *replying_to;
  VARN_TRY(stamp, in.read_u64());
  comment.stamp = *stamp;
  VARN_TRY(edited, read_opt_u64_strict(in));
  comment.edited_at = *edited;
  // From here the row has two shapes. An envelope ends it at once; a withdrawal has a text and a
  // number still to read, and both must be consumed because the next row starts right after them.
  VARN_TRY(present, read_strict_flag(in));
  if (*present) {
    VARN_TRY(envelope, in.read_len_bytes());
    comment.body = std::move(*envelope);
    return comment;
  }
  // Read as bytes: the refusal quotes whatever arrived, caged.
  VARN_TRY(by_bytes, in.read_len_slice());
  const std::string_view by = as_text(*by_bytes);
  CommentWithdrawal withdrawal;
  if (by == "author") {
    withdrawal.by = WithdrawnBy::kAuthor;
  } else if (by == "owner") {
    withdrawal.by = WithdrawnBy::kOwner;
  } else {
    // An unknown word fails the row instead of falling back to a default, so a withdrawal is not
    // credited to the wrong party. Control characters are replaced first: an escape byte shows up
    // as U+241B.
    return std::unexpected(CodecError::backend(
        fmt::format("this host reported a comment withdrawn by {}, which this build does not know",
                    cage_control_chars(by))));
  }
  VARN_TRY(recorded, in.read_u64());
  withdrawal.recorded = *recorded;
  comment.body = withdrawal;
  return comment;
}

CodecResult<Bytes> encode_read_answer(const ReadAnswer& answer) {
  ByteWriter out;
  out.write_format_header();
  write_proposal(out, answer.proposal);
  write_extent(out, answer.extent);
  // Later fields can be reached only through the thread, so a next page or reason set without one
  // is not written.
  if (!answer.thread) return std::move(out).finish();
  out.write_u32_len(answer.thread->size());
  for (const ThreadComment& comment : *answer.thread) write_thread_comment(out, comment);
  out.write_presence(answer.next_page.has_value());
  if (answer.next_page) write_cursor(out, *answer.next_page);
  // Leaving the field out differs from writing flag 0: the first reads back as kPredates, the
  // second as kNone.
  if (answer.reason.kind == DeclineReason::Kind::kPredates) return std::move(out).finish();
  const bool has_text = answer.reason.kind == DeclineReason::Kind::kText;
  out.write_presence(has_text);
  if (has_text) out.write_text(answer.reason.text);
  return std::move(out).finish();
}

CodecResult<ReadAnswer> decode_read_answer(ByteView bytes) {
  ByteCursor in(bytes);
  VARN_TRY(header, in.read_format_header());
  ReadAnswer answer;
  VARN_TRY(proposal, read_proposal(in));
  answer.proposal = std::move(*proposal);
  VARN_TRY(extent, read_extent(in));
  answer.extent = std::move(*extent);
  if (in.at_end()) return answer;
  // kCommentMinBytes comes to 92 here: 16 + 32 + 32 for the ids and key, 8 for the stamp and 4
  // flags. It counts parts that are in each row, so it must follow changes to the row layout.
  VARN_TRY(thread, read_list<ThreadComment>(in, kForgeListReserveCap, kCommentMinBytes,
                                            read_thread_comment));
  answer.thread = std::move(*thread);
  // Ending exactly between fields is accepted and leaves the defaults, so reason stays kPredates.
  // Ending inside a field is still an error.
  if (in.at_end()) return answer;
  VARN_TRY(has_next, read_strict_flag(in));
  if (*has_next) {
    VARN_TRY(cursor, read_cursor(in));
    answer.next_page = *cursor;
  }
  if (in.at_end()) return answer;
  VARN_TRY(has_reason, read_strict_flag(in));
  if (*has_reason) {
    VARN_TRY(text, in.read_len_string());
    answer.reason = {DeclineReason::Kind::kText, std::move(*text)};
  } else {
    answer.reason = {DeclineReason::Kind::kNone, {}};
  }
  // Bytes after the reason are left unread, so an answer with more appended still decodes.
  return answer;
}

CodecResult<Bytes> encode_comment_payload(const CommentPayload& payload) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(payload.act);
  out.write_text(payload.ns);
  out.write_fixed(payload.proposal);
  out.write_fixed(payload.comment_id);
  out.write_fixed(payload.on);
  write_opt_text(out, payload.about);
  out.write_opt_fixed(payload.replying_to);
  // Only an edit carries the reference. For a plain comment it is skipped, and decoding leaves the
  // default.
  if (payload.act == kActCommentEdit) out.write_fixed(payload.edit_reference);
  out.write_text(payload.words);
  return std::move(out).finish();
}

CodecResult<CommentPayload> decode_comment_payload(ByteView bytes) {
  ByteCursor in(bytes);
  VARN_TRY(header, in.read_format_header());
  CommentPayload payload;
  VARN_TRY(act, in.read_u8());
  // The act is checked before anything else is read because it decides whether a reference stands
  // before the words.
  if (*act != kActComment && *act != kActCommentEdit)
    return std::unexpected(CodecError::backend(fmt::format(
        "this envelope is act {}, which is neither a comment nor an edit of one", *act)));
  payload.act = *act;
  VARN_TRY(ns, in.read_len_string());
  payload.ns = std::move(*ns);
  VARN_TRY(proposal, in.read_fixed<ChangeId>());
  payload.proposal = *proposal;
  VARN_TRY(id, in.read_fixed<CommentId>());
  payload.comment_id = *id;
  VARN_TRY(on, in.read_id32());
  payload.on = *on;
  VARN_TRY(about, read_opt_text(in));
  payload.about = std::move(*about);
  VARN_TRY(replying_to, read_opt_fixed_strict<CommentId>(in));
  payload.replying_to = *replying_to;
  if (payload.act == kActCommentEdit) {
    // Read and not compared: what an edit names is the forge's business.
    VARN_TRY(reference, in.read_id32());
    payload.edit_reference = *reference;
  }
  VARN_TRY(words, in.read_len_string());
  payload.words = std::move(*words);
  return payload;
}

}  // namespace varn::codec
