/*
 * Pins the wire layout of proposal answers and comment payloads by building bytes by hand and
 * comparing them with what the codec reads or writes. Small helpers produce single encoded fields,
 * and page_start supplies the fixed front of an answer, to which the tests attach different tails.
 * One table covers tails that must decode and another those that must fail with an exact message.
 * Further tests cover the extent byte, cursor order and the two comment acts.
 */
#include "varn-codec/proposal_thread.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec::proposal_thread_test {
namespace {

using codec::testing::backend_text;
using codec::testing::bytes_of;
using codec::testing::concat;
using codec::testing::oid_of;

// Builds an id or key whose bytes are all n, so the expected wire form can be written as a plain
// run such as Bytes(16, 4).
template <class Fixed>
Fixed filled(int n) {
  Fixed f;
  f.bytes.fill(static_cast<std::uint8_t>(n));
  return f;
}

// Runs one write on a fresh ByteWriter and returns its bytes without a format header. The result
// of finish is dereferenced unchecked, so use it only for writes that must succeed.
Bytes written(const auto& write) {
  ByteWriter out;
  write(out);
  return *std::move(out).finish();
}

Bytes u32_le(std::uint32_t v) {
  return written([&](ByteWriter& w) { w.write_u32(v); });
}

Bytes u64_le(std::uint64_t v) {
  return written([&](ByteWriter& w) { w.write_u64(v); });
}

Bytes text_bytes(std::string_view text) {
  return written([&](ByteWriter& w) { w.write_text(text); });
}

const Proposal kProposal{filled<ChangeId>(0xc1),   oid_of(2), filled<PublicKey>(3),
                         ProposalState::kDeclined, 5,         100};

// The header, the proposal and an extent with no stack.
Bytes page_start() {
  // The bytes 14 and 0 are the format header, and the later 0 says that no stack derives, so a
  // text follows. The result is itself a complete answer, and a tail starts with the thread's row
  // count.
  return concat({bytes_of({14, 0}), written([](ByteWriter& w) { write_proposal(w, kProposal); }),
                 bytes_of({0}), text_bytes("gone")});
}

// Sets both optional texts and ids as well as the edit time, so a row covers the present branch of
// those fields. Only the comment id varies.
ThreadComment sample_row(int id) {
  ThreadComment row;
  row.comment_id = filled<CommentId>(id);
  row.author = filled<PublicKey>(7);
  row.on = oid_of(2);
  row.about = "src/a.rs";
  row.replying_to = filled<CommentId>(1);
  row.stamp = 11;
  row.edited_at = 12;
  row.body = bytes_of({0xee, 0xee});
  return row;
}

Bytes row_bytes(const ThreadComment& row) {
  return written([&](ByteWriter& w) { write_thread_comment(w, row); });
}

TEST(ThreadReadAnswer, OptionalTails) {
  const Bytes one_row = concat({u32_le(1), row_bytes(sample_row(4))});
  // Flag 1, position 8 and sixteen bytes of 4, which must read back as ThreadCursor{8,
  // filled<CommentId>(4)}.
  const Bytes cursor = concat({bytes_of({1}), u64_le(8), Bytes(16, 4)});
  using Kind = DeclineReason::Kind;
  struct Case {
    const char* name;
    Bytes tail;
    bool thread;
    bool next;
    Kind reason;
    std::string text;
  };
  // The tails grow one field at a time and stop at the points where an answer may end. Flags {0,
  // 0} mean no next page and no reason given, while a single 0 leaves the reason as kPredates.
  const Case cases[] = {
      {"ends after the extent", {}, false, false, Kind::kPredates, ""},
      {"thread only", one_row, true, false, Kind::kPredates, ""},
      {"thread and no next page", concat({one_row, bytes_of({0})}), true, false, Kind::kPredates,
       ""},
      {"a next page and no reason field", concat({one_row, cursor}), true, true, Kind::kPredates,
       ""},
      {"reason flag 0", concat({one_row, bytes_of({0, 0})}), true, false, Kind::kNone, ""},
      {"a reason", concat({one_row, cursor, bytes_of({1}), text_bytes("not now")}), true, true,
       Kind::kText, "not now"},
      {"trailing bytes after the reason", concat({one_row, bytes_of({0, 0, 9, 9})}), true, false,
       Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    auto answer = decode_read_answer(concat({page_start(), c.tail}));
    // Stops here on failure, since the checks below dereference the answer.
    ASSERT_TRUE(answer) << c.name << ": " << backend_text(answer);
    EXPECT_EQ(answer->proposal, kProposal) << c.name;
    EXPECT_FALSE(answer->extent.derived) << c.name;
    EXPECT_EQ(answer->extent.no_stack, "gone") << c.name;
    EXPECT_EQ(answer->thread.has_value(), c.thread) << c.name;
    if (c.thread) {
      EXPECT_EQ(*answer->thread, std::vector<ThreadComment>{sample_row(4)}) << c.name;
    }
    EXPECT_EQ(answer->next_page.has_value(), c.next) << c.name;
    if (c.next) {
      EXPECT_EQ(*answer->next_page, (ThreadCursor{8, filled<CommentId>(4)})) << c.name;
    }
    EXPECT_EQ(answer->reason.kind, c.reason) << c.name;
    EXPECT_EQ(answer->reason.text, c.text) << c.name;
    // What is written back reads the same.
    EXPECT_EQ(decode_read_answer(*encode_read_answer(*answer)), answer) << c.name;
  }
}

TEST(ThreadReadAnswer, Refusals) {
  ThreadComment withdrawn = sample_row(4);
  withdrawn.body = CommentWithdrawal{WithdrawnBy::kOwner, 3};
  Bytes withdrawn_bytes = row_bytes(withdrawn);
  // Encoded together with its length, so replacing it by another encoded text also replaces the
  // length.
  const Bytes owner = text_bytes("owner");
  const auto by_whom = [&](std::string_view who) {
    Bytes row = withdrawn_bytes;
    const auto at = std::search(row.begin(), row.end(), owner.begin(), owner.end());
    row.erase(at, at + static_cast<std::ptrdiff_t>(owner.size()));
    const Bytes replaced = text_bytes(who);
    row.insert(at, replaced.begin(), replaced.end());
    return concat({u32_le(1), row});
  };
  // The about flag is the first byte after id, author and on.
  Bytes bad_about = row_bytes(sample_row(4));
  bad_about[16 + 32 + 32] = 2;
  struct Case {
    const char* name;
    Bytes tail;
    std::string failure;
  };
  // A row count of 0 gives a present but empty thread, which puts the next-page flag right behind
  // it. In {0, 3} the 0 passes as that flag and the 3 is refused as the reason flag. The cut
  // cursor has its flag and only two of the position's eight bytes.
  const Case cases[] = {
      {"next-page flag 2", concat({u32_le(0), bytes_of({2})}),
       "a presence flag reads 2, where 0 or 1 is written"},
      {"reason flag 3", concat({u32_le(0), bytes_of({0, 3})}),
       "a presence flag reads 3, where 0 or 1 is written"},
      {"a row's about flag 2", concat({u32_le(1), bad_about}),
       "a presence flag reads 2, where 0 or 1 is written"},
      {"withdrawn by someone unknown", by_whom("admin"),
       "this host reported a comment withdrawn by admin, which this build does not know"},
      {"withdrawn by a terminal sequence", by_whom("\x1b]0;x\x07"),
       "this host reported a comment withdrawn by \u241b]0;x\u2407, which this build does not "
       "know"},
      {"a count past the rows", concat({u32_le(5000), row_bytes(sample_row(4))}),
       "bundle truncated"},
      {"a cut cursor", concat({u32_le(0), bytes_of({1, 1, 2})}), "bundle truncated"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(backend_text(decode_read_answer(concat({page_start(), c.tail}))), c.failure)
        << c.name;

  // A withdrawn row reads back with who withdrew it.
  auto answer = decode_read_answer(concat({page_start(), u32_le(1), withdrawn_bytes}));
  ASSERT_TRUE(answer);
  // The row was written with kOwner, which is not the default of CommentWithdrawal, so a reader
  // that ignored the word would fail here.
  EXPECT_EQ(answer->thread->front().body,
            (std::variant<Bytes, CommentWithdrawal>{CommentWithdrawal{WithdrawnBy::kOwner, 3}}));
}

TEST(ThreadReadAnswer, ExtentByteIsATestForZero) {
  // The byte 7 stands where the writer puts 1. After it come one id of 32 bytes and an empty base
  // list, and the answer ends there without a thread.
  const Bytes stack =
      concat({bytes_of({14, 0}), written([](ByteWriter& w) { write_proposal(w, kProposal); }),
              bytes_of({7}), u32_le(1), Bytes(32, 5), u32_le(0)});
  auto answer = decode_read_answer(stack);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->extent.derived);
  EXPECT_EQ(answer->extent.stack, std::vector<Oid>{oid_of(5)});
  EXPECT_TRUE(answer->extent.base.empty());
}

TEST(ThreadCursor, OrdersByPositionThenCommentId) {
  const ThreadCursor at{5, filled<CommentId>(5)};
  EXPECT_LT(at, (ThreadCursor{6, filled<CommentId>(0)}));
  EXPECT_LT(at, (ThreadCursor{5, filled<CommentId>(6)}));
  EXPECT_GT(at, (ThreadCursor{5, filled<CommentId>(4)}));
  // The larger comment id does not help: position 4 is before 5, and ids count only when positions
  // are equal.
  EXPECT_GT(at, (ThreadCursor{4, filled<CommentId>(9)}));
}

TEST(CommentPayload, ActsAndLayout) {
  CommentPayload comment;
  comment.ns = "o/r";
  comment.proposal = filled<ChangeId>(1);
  comment.comment_id = filled<CommentId>(2);
  comment.on = oid_of(3);
  comment.replying_to = filled<CommentId>(4);
  comment.words = "looks good";
  auto bytes = encode_comment_payload(comment);
  ASSERT_TRUE(bytes);
  // After the header and act 9 come the namespace, proposal, comment id and the commit-sized id.
  // The pair {0, 1} is two flags: no about text, then a reply id that is present. No reference
  // appears before the words.
  EXPECT_EQ(*bytes,
            concat({bytes_of({14, 0, 9}), text_bytes("o/r"), Bytes(16, 1), Bytes(16, 2),
                    Bytes(32, 3), bytes_of({0, 1}), Bytes(16, 4), text_bytes("looks good")}));
  EXPECT_EQ(decode_comment_payload(*bytes), comment);

  CommentPayload edit = comment;
  edit.act = kActCommentEdit;
  edit.about = "why";
  edit.edit_reference = oid_of(9);
  auto edit_bytes = encode_comment_payload(edit);
  ASSERT_TRUE(edit_bytes);
  EXPECT_EQ(decode_comment_payload(*edit_bytes), edit);
  // Unlike an answer, this payload has no point where it may end early: the words come last and
  // are required, so a cut at any length must fail.
  codec::testing::expect_every_prefix_fails(
      *edit_bytes, [](const Bytes& b) { return decode_comment_payload(b); });

  // The act is byte 2, right after the two header bytes. 8 and 11 sit just outside the accepted
  // pair, and the rest of the payload stays valid, so only the act can cause the refusal.
  for (int act : {0, 1, 8, 11}) {
    Bytes other = *bytes;
    other[2] = static_cast<std::uint8_t>(act);
    EXPECT_EQ(backend_text(decode_comment_payload(other)),
              "this envelope is act " + std::to_string(act) +
                  ", which is neither a comment nor an edit of one");
  }
}

}  // namespace
}  // namespace varn::codec::proposal_thread_test
