/*
 * Checks the forge payloads byte for byte against expectations built by hand, then reads them
 * back. The integer, text and id helpers build their bytes without ByteWriter, so a mistake shared
 * by the writer and the reader still shows. Tables of cases drive most of the tests, and where a
 * decode may fail, the result or the error text is reduced to one string so that both fit the same
 * column. The thread read request is covered here as well, because it shares the header and act
 * byte.
 */
#include "varn-codec/forge_payloads.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/proposal_thread.hpp"

namespace varn::codec::forge_payloads_test {
namespace {

using codec::testing::backend_text;
using codec::testing::bytes_of;
using codec::testing::concat;
using codec::testing::error_text;
using codec::testing::oid_of;

// Every byte is the same, so a field read from the wrong offset picks up a neighbour's value and
// compares unequal. Only the low eight bits of n are kept.
template <class Fixed>
Fixed filled(int n) {
  Fixed f;
  f.bytes.fill(static_cast<std::uint8_t>(n));
  return f;
}

// The wire form of a filled id. The default suits Oid and PublicKey; ChangeId and CommentId need
// 16 passed.
Bytes id_bytes(int n, std::size_t size = 32) {
  return Bytes(size, static_cast<std::uint8_t>(n));
}

// Lowest byte first: 2 becomes 2, 0, 0, 0. The last shift needs no mask, since only eight bits
// remain.
Bytes u32_le(std::uint32_t v) {
  return bytes_of({int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), int(v >> 24)});
}

// The cast keeps the low eight bits of each shift, so 77 becomes 77 followed by seven zeros.
Bytes u64_le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// A length counted in bytes, then the text without a terminator: "ab/r" becomes 4, 0, 0, 0 and its
// four characters.
Bytes text_bytes(std::string_view text) {
  return concat({u32_le(static_cast<std::uint32_t>(text.size())), as_bytes(text)});
}

TEST(ForgeIngestRequest, OptionalTailsAreWrittenOnlyWhenNeeded) {
  // The part common to all cases: header, the one-byte bundle, generation 5 and two heads.
  // Whatever differs between cases is therefore in the tail.
  const Bytes head =
      concat({bytes_of({14, 0}), text_bytes("B"), u64_le(5), u32_le(2), id_bytes(1), id_bytes(2)});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> kinds;
    std::vector<Oid> retire;
    Bytes tail;
  };
  const Case cases[] = {
      {"neither", {}, {}, {}},
      {"every kind byte zero", {0, 0}, {}, {}},
      {"kind bits only", {0, 3}, {}, bytes_of({0, 3})},
      {"a short kind list is padded with zero", {2}, {}, bytes_of({2, 0})},
      {"retire writes zero kind bytes first",
       {},
       {oid_of(9)},
       concat({bytes_of({0, 0}), u32_le(1), id_bytes(9)})},
      {"both", {1, 0}, {oid_of(9)}, concat({bytes_of({1, 0}), u32_le(1), id_bytes(9)})},
  };
  for (const Case& c : cases) {
    IngestRequest request{bytes_of({'B'}), 5, {oid_of(1), oid_of(2)}, c.kinds, c.retire};
    auto encoded = encode_ingest_request(request);
    ASSERT_TRUE(encoded) << c.name;
    EXPECT_EQ(*encoded, concat({head, c.tail})) << c.name;
    auto decoded = decode_ingest_request(*encoded);
    ASSERT_TRUE(decoded) << c.name;
    // The kinds are not compared directly because decoding may change them: {0, 0} comes back
    // empty and {2} comes back as {2, 0}. The second encoding below covers them.
    EXPECT_EQ(decoded->retire, c.retire) << c.name;
    EXPECT_EQ(decoded->heads, request.heads) << c.name;
    // All-zero kind bytes read back as none, so a second round trip is stable.
    EXPECT_EQ(encode_ingest_request(*decoded), encoded) << c.name;
  }
  // Kind bytes cut short, and a retire list cut short.
  EXPECT_EQ(backend_text(decode_ingest_request(concat({head, bytes_of({1})}))), "bundle truncated");
  // Here 1, 0 are the two kind bytes and 2, 0, 0, 0 is a retire count of two with no ids behind
  // it.
  EXPECT_EQ(backend_text(decode_ingest_request(concat({head, bytes_of({1, 0, 2, 0, 0, 0})}))),
            "bundle truncated");
}

TEST(ForgePosture, TwoBytesAfterTheHeader) {
  struct Case {
    Bytes answer;
    std::string outcome;  // "door/metadata" or the failure
  };
  const Case cases[] = {
      {bytes_of({14, 0, 2, 0}), "1/0"},
      {bytes_of({14, 0, 0, 9}), "0/1"},
      {bytes_of({1, 7, 1, 1, 0xff}), "1/1"},  // old version, second byte and trailing ignored
      {bytes_of({14, 0, 1}), "bundle truncated"},
      {bytes_of({14}), "bundle truncated"},
      {bytes_of({15, 0, 1, 1}),
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
  };
  for (const Case& c : cases) {
    auto posture = decode_posture(c.answer);
    // The refusal of version 15 is not a Backend error, so its text is fetched with error_text;
    // the truncated answers go through backend_text.
    const std::string got =
        posture
            ? std::to_string(posture->door_open) + "/" + std::to_string(posture->publishes_metadata)
        : posture.error().kind() == CodecErrorKind::Backend ? backend_text(posture)
                                                            : error_text(posture);
    EXPECT_EQ(got, c.outcome);
  }
  // The writer puts 1 for true; the 2 and 9 in the table are values accepted on reading only.
  EXPECT_EQ(encode_posture({true, false}), bytes_of({14, 0, 1, 0}));
}

// Holds the same ids, key and stamp that proposal_bytes spells out as bytes.
Proposal sample_proposal(ProposalState state, std::optional<std::uint64_t> ended) {
  return {filled<ChangeId>(0xc1), oid_of(2), filled<PublicKey>(3), state, 77, ended};
}

// The state is free text and the end is raw bytes, so cases can build records that write_proposal
// cannot, such as the state "merged" or an ended byte of 7.
Bytes proposal_bytes(std::string_view state, Bytes ended) {
  return concat(
      {id_bytes(0xc1, 16), id_bytes(2), id_bytes(3), text_bytes(state), u64_le(77), ended});
}

TEST(ProposalList, RecordsStatesAndRefusals) {
  // The header and a count of one, put before a single record.
  const Bytes one = concat({bytes_of({14, 0}), u32_le(1)});
  struct Case {
    const char* name;
    Bytes answer;
    std::string outcome;  // the state and ended, or the failure
  };
  // The escape byte 0x1b must come back as the visible symbol U+241B, which is 0x2400 + 0x1b, with
  // the rest of the text unchanged. The last case claims 0xffffffff records but holds one, and has
  // to fail as truncated and not by reserving room for them all.
  const Case cases[] = {
      {"open", concat({one, proposal_bytes("open", bytes_of({0}))}), "open -"},
      {"declined with its end",
       concat({one, proposal_bytes("declined", concat({bytes_of({1}), u64_le(9)}))}), "declined 9"},
      // The ended byte is a test for zero, not a flag.
      {"ended byte 7", concat({one, proposal_bytes("landed", concat({bytes_of({7}), u64_le(4)}))}),
       "landed 4"},
      {"withdrawn", concat({one, proposal_bytes("withdrawn", bytes_of({0}))}), "withdrawn -"},
      {"unknown state", concat({one, proposal_bytes("merged", bytes_of({0}))}),
       "this host reported the proposal state merged, which this build does not know — upgrade "
       "rather than reading it as open"},
      {"state with a control character",
       concat({one, proposal_bytes("op\x1b[2Jen", bytes_of({0}))}),
       "this host reported the proposal state op\u241b[2Jen, which this build does not know — "
       "upgrade rather than reading it as open"},
      {"case matters", concat({one, proposal_bytes("Open", bytes_of({0}))}),
       "this host reported the proposal state Open, which this build does not know — upgrade "
       "rather than reading it as open"},
      {"count larger than the records",
       concat({bytes_of({14, 0}), u32_le(0xffffffff), proposal_bytes("open", bytes_of({0}))}),
       "bundle truncated"},
  };
  for (const Case& c : cases) {
    auto list = decode_proposal_list(c.answer);
    std::string got;
    if (list) {
      ASSERT_EQ(list->size(), 1u) << c.name;
      const Proposal& p = list->front();
      got = std::string(proposal_state_text(p.state)) + " " +
            (p.ended_at ? std::to_string(*p.ended_at) : "-");
      // The tip is filled with 2 and the proposer with 3. Both are 32 bytes long, so this would
      // catch the two being read in the wrong order.
      EXPECT_EQ(p.proposer, filled<PublicKey>(3)) << c.name;
    } else {
      got = backend_text(list);
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(ProposalList, ReadsPastTheReservationCap) {
  // 4096 + 10 = 4106 records: the cap limits the room reserved ahead, not how many records may be
  // read.
  std::vector<Proposal> many(kForgeListReserveCap + 10,
                             sample_proposal(ProposalState::kLanded, std::uint64_t{5}));
  // Makes the last record differ from the others, so losing or misplacing it past the cap shows in
  // the comparison.
  many.back().state = ProposalState::kOpen;
  auto encoded = encode_proposal_list(many);
  ASSERT_TRUE(encoded);
  auto decoded = decode_proposal_list(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, many);
  // The last record has an end, so the byte removed is the top byte of that 64-bit value; one
  // missing byte must refuse the whole list.
  encoded->pop_back();
  EXPECT_EQ(backend_text(decode_proposal_list(*encoded)), "bundle truncated");
}

TEST(ProposalRequests, Layouts) {
  const Bytes ns = text_bytes("ab/r");
  const Bytes change = id_bytes(0xc1, 16);
  // Holds the encoder's result and not its bytes, so an encoder that fails is reported by the loop
  // under the name of its case.
  struct Case {
    const char* name;
    CodecResult<Bytes> encoded;
    Bytes expected;
  };
  // An act byte, where there is one, is the third byte: 8, 2, 14 or 1; propose and withdraw go
  // straight to the namespace. An empty base list still writes its count of zero, whereas a
  // missing tip, reason or cursor writes nothing. The second grant is empty and shows as a bare
  // zero length.
  const Case cases[] = {
      {"propose without kind bits", encode_propose_request({"ab/r", oid_of(4), {oid_of(5)}, 0}),
       concat({bytes_of({14, 0}), ns, id_bytes(4), u32_le(1), id_bytes(5)})},
      {"propose with kind bits", encode_propose_request({"ab/r", oid_of(4), {}, 2}),
       concat({bytes_of({14, 0}), ns, id_bytes(4), u32_le(0), bytes_of({2})})},
      {"withdraw naming the tip",
       encode_withdraw_request({"ab/r", filled<ChangeId>(0xc1), oid_of(4)}),
       concat({bytes_of({14, 0}), ns, change, id_bytes(4)})},
      {"withdraw without a tip", encode_withdraw_request({"ab/r", filled<ChangeId>(0xc1), {}}),
       concat({bytes_of({14, 0}), ns, change})},
      {"decline with a reason",
       encode_decline_request({"ab/r", filled<ChangeId>(0xc1), oid_of(4), "no"}),
       concat({bytes_of({14, 0, 8}), ns, change, id_bytes(4), text_bytes("no")})},
      {"decline without one",
       encode_decline_request({"ab/r", filled<ChangeId>(0xc1), oid_of(4), {}}),
       concat({bytes_of({14, 0, 8}), ns, change, id_bytes(4)})},
      {"list", encode_list_request("ab/r"), concat({bytes_of({14, 0, 2}), ns})},
      {"grant deposit", encode_grant_deposit(std::vector<Bytes>{bytes_of({7}), {}}),
       concat({bytes_of({14, 0, 14}), u32_le(2), u32_le(1), bytes_of({7}), u32_le(0)})},
      {"thread read", encode_read_request({"ab/r", filled<ChangeId>(0xc1), {}}),
       concat({bytes_of({14, 0, 1}), ns, change})},
      {"thread read after a cursor",
       encode_read_request({"ab/r", filled<ChangeId>(0xc1), ThreadCursor{3, filled<CommentId>(6)}}),
       concat({bytes_of({14, 0, 1}), ns, change, u64_le(3), id_bytes(6, 16)})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.encoded) << c.name;
    EXPECT_EQ(*c.encoded, c.expected) << c.name;
  }
}

TEST(ProposalRequests, ReadBackAsWritten) {
  const ProposeRequest propose{"o/r", oid_of(4), {oid_of(5), oid_of(6)}, 1};
  // A decode result holding an error compares unequal to a plain value, so a refusal fails the
  // check without a separate assertion.
  EXPECT_EQ(decode_propose_request(*encode_propose_request(propose)), propose);
  const WithdrawRequest withdraw{"o/r", filled<ChangeId>(1), oid_of(2)};
  EXPECT_EQ(decode_withdraw_request(*encode_withdraw_request(withdraw)), withdraw);
  // The empty reason must come back as present and empty, not as no reason.
  const DeclineRequest decline{"o/r", filled<ChangeId>(1), oid_of(2), ""};
  EXPECT_EQ(decode_decline_request(*encode_decline_request(decline)), decline);
  EXPECT_EQ(decode_list_request(*encode_list_request("o/r")), "o/r");
  const std::vector<Bytes> grants{bytes_of({1, 2}), bytes_of({3})};
  EXPECT_EQ(decode_grant_deposit(*encode_grant_deposit(grants)), grants);
  // Stack and base hold different ids, so a decoder that exchanged the two lists would fail here.
  const ProposeAnswer answer{filled<ChangeId>(1), oid_of(2), {oid_of(3)}, {oid_of(4)}};
  EXPECT_EQ(decode_propose_answer(*encode_propose_answer(answer)), answer);
  const ReadRequest read{"o/r", filled<ChangeId>(1), ThreadCursor{9, filled<CommentId>(2)}};
  EXPECT_EQ(decode_read_request(*encode_read_request(read)), read);

  // A payload signed for one act is not read as another.
  EXPECT_EQ(backend_text(decode_decline_request(*encode_list_request("o/r"))),
            "this payload is act 2, where act 8 is expected");
  // The act is compared before the grant count is read, so the refusal names both acts and does
  // not report a misread length.
  EXPECT_EQ(backend_text(decode_grant_deposit(*encode_read_request(read))),
            "this payload is act 1, where act 14 is expected");
}

}  // namespace
}  // namespace varn::codec::forge_payloads_test
