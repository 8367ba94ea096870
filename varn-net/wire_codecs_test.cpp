/*
 * Checks the relay body layouts byte by byte and the wording of their refusals. Expected bytes are
 * put together by small helpers independent of the encoders, so a mistake shared by an encoder and
 * its decoder still shows. Table tests give each row a name that is printed on failure. Error
 * texts are compared whole, which makes any change of wording or prefix a test failure.
 */
#include "varn-net/wire_codecs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-codec/crypto.hpp"

namespace varn::net {
namespace {

using codec::Bytes;
using codec::Oid;

// Ids that differ only in their fill byte make a swapped or shifted id easy to spot.
Oid filled_oid(std::uint8_t fill) {
  Oid id;
  id.bytes.fill(fill);
  return id;
}

// Takes views so that ids and byte vectors can stand side by side in one list. They are copied
// before the call returns, so temporaries may be passed.
Bytes cat_bytes(std::initializer_list<codec::ByteView> parts) {
  Bytes out;
  for (codec::ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Lowest byte first, built by shifting so the result does not depend on the machine's byte order:
// 70000 gives 112, 17, 1, 0.
Bytes u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

const std::string kV15Text =
    "unsupported format version v15 — upgrade varn (this build reads up to v14)";
const std::string kV0Text =
    "unsupported format version v0 — upgrade varn (this build reads up to v14)";

TEST(AddressList, WritesHeaderThenIdsAndReadsThemBack) {
  EXPECT_EQ(encode_address_list({}), (Bytes{14, 0}));
  const std::vector<Oid> ids = {filled_oid(1), filled_oid(2)};
  const Bytes encoded = encode_address_list(ids);
  EXPECT_EQ(encoded, cat_bytes({Bytes{14, 0}, ids[0], ids[1]}));
  EXPECT_EQ(decode_address_list(encoded), ids);
  // The header alone is a valid list of no ids, unlike empty input, which the next test expects to
  // be refused.
  EXPECT_EQ(decode_address_list(Bytes{14, 0}), std::vector<Oid>{});
}

TEST(AddressList, ReadsAnyVersionAndSecondByteAndRefusesTheRest) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string refusal;  // empty: reads one id
  };
  const Oid id = filled_oid(7);
  // The accepted rows show that the second byte is ignored and older versions are read. The
  // version 0 and 15 rows carry a valid length, so only the version can be what refuses them.
  const Case cases[] = {
      {"second byte 9", cat_bytes({Bytes{14, 9}, id}), ""},
      {"version 1", cat_bytes({Bytes{1, 0}, id}), ""},
      {"empty", {}, "bundle truncated"},
      {"one byte", {14}, "bundle truncated"},
      {"one byte after the header",
       {14, 0, 5},
       "address list must be a multiple of 32 bytes after the marker, got 1"},
      {"33 bytes after the header", cat_bytes({Bytes{14, 0}, id, Bytes{1}}),
       "address list must be a multiple of 32 bytes after the marker, got 33"},
      {"version 15", cat_bytes({Bytes{15, 0}, id}), kV15Text},
      {"version 0", cat_bytes({Bytes{0, 0}, id}), kV0Text},
  };
  for (const Case& c : cases) {
    auto ids = decode_address_list(c.bytes);
    if (c.refusal.empty()) {
      // Stops the test before a missing value is dereferenced.
      ASSERT_TRUE(ids) << c.what;
      EXPECT_EQ(*ids, std::vector<Oid>{id}) << c.what;
    } else {
      ASSERT_FALSE(ids) << c.what;
      EXPECT_EQ(ids.error(), c.refusal) << c.what;
    }
  }
}

TEST(NegotiateBody, BareIdsOrTheLengthRefusal) {
  // An empty payload is a valid empty list here, since this layout has no header to miss.
  EXPECT_EQ(parse_negotiate_body({}), std::vector<Oid>{});
  const Oid a = filled_oid(3), b = filled_oid(4);
  EXPECT_EQ(parse_negotiate_body(cat_bytes({a, b})), (std::vector<Oid>{a, b}));
  // 31 and 33 lie either side of one id, and 97 is three ids and one byte over.
  for (std::size_t size : {1u, 31u, 33u, 97u}) {
    // Round brackets make size bytes of value 1; braces would make a vector of two elements.
    auto ids = parse_negotiate_body(Bytes(size, 1));
    ASSERT_FALSE(ids) << size;
    EXPECT_EQ(net_error_display(ids.error()),
              "http: negotiate body must be a multiple of 32 bytes, got " + std::to_string(size));
  }
}

TEST(FetchRequest, DepthZeroIsWrittenAsNothing) {
  const Oid have = filled_oid(9);
  auto plain = encode_fetch_request(std::vector<Oid>{have}, {}, 0);
  ASSERT_TRUE(plain);
  // Header 2, count 4, one id 32, count 4, and nothing for the depth.
  EXPECT_EQ(plain->size(), 42u);
  EXPECT_EQ(*plain, cat_bytes({Bytes{14, 0}, u32_le(1), have, u32_le(0)}));

  auto deep = encode_fetch_request(std::vector<Oid>{have}, {}, 5);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size(), 46u);
  // The depth comes last, lowest byte first, and is the only difference in length from the plain
  // request.
  EXPECT_EQ(Bytes(deep->end() - 4, deep->end()), (Bytes{5, 0, 0, 0}));

  EXPECT_EQ(decode_fetch_request(*plain), (FetchRequest{{have}, {}, 0}));
  EXPECT_EQ(decode_fetch_request(*deep), (FetchRequest{{have}, {}, 5}));
  // A depth above 65535 shows that more than the two low bytes survive the round trip.
  const FetchRequest full{{filled_oid(1), filled_oid(2)}, {filled_oid(3)}, 70000};
  EXPECT_EQ(decode_fetch_request(*encode_fetch_request(full.haves, full.wanted, full.depth)), full);
}

TEST(FetchRequest, RefusalsCarryTheReadersText) {
  const Oid id = filled_oid(5);
  // A complete body after the header, one have and no wanted ids, so that whatever a row adds
  // behind it is trailing.
  const Bytes lists = cat_bytes({u32_le(1), id, u32_le(0)});
  struct Case {
    const char* what;
    Bytes payload;
    std::string refusal;
  };
  // Two and five trailing bytes fall either side of the four a depth takes. The rows with false
  // counts carry at most 64 bytes of ids, where 1,000 haves would need 32,000.
  const Case cases[] = {
      {"two trailing bytes", cat_bytes({Bytes{14, 0}, lists, Bytes{1, 2}}),
       "http: a /fetch body carries 2 trailing byte(s) where the depth field is 4 or none"},
      {"five trailing bytes", cat_bytes({Bytes{14, 0}, lists, Bytes(5, 0)}),
       "http: a /fetch body carries 5 trailing byte(s) where the depth field is 4 or none"},
      {"no header", {}, "http: bundle truncated"},
      {"header only", {14, 0}, "http: bundle truncated"},
      {"wanted count missing", cat_bytes({Bytes{14, 0}, u32_le(1), id}), "http: bundle truncated"},
      {"version 15", cat_bytes({Bytes{15, 0}, lists}), "http: " + kV15Text},
      // A false count fails on the bytes present; reserving for it would ask for 128 GiB.
      {"count of 2^32-1 with two ids", cat_bytes({Bytes{14, 0}, u32_le(0xFFFFFFFF), id, id}),
       "http: bundle truncated"},
      {"1,000 haves announced, two carried", cat_bytes({Bytes{14, 0}, u32_le(1000), id, id}),
       "http: bundle truncated"},
      {"wanted count of 2^32-1", cat_bytes({Bytes{14, 0}, u32_le(0), u32_le(0xFFFFFFFF), id}),
       "http: bundle truncated"},
  };
  for (const Case& c : cases) {
    auto request = decode_fetch_request(c.payload);
    ASSERT_FALSE(request) << c.what;
    EXPECT_EQ(request.error().kind, NetError::Kind::kHttp) << c.what;
    EXPECT_EQ(net_error_display(request.error()), c.refusal) << c.what;
  }
  // The second header byte is not read.
  EXPECT_TRUE(decode_fetch_request(cat_bytes({Bytes{3, 77}, lists})));
}

TEST(ByteStringList, CountThenLengthPrefixedItems) {
  EXPECT_EQ(*encode_byte_string_list({}), u32_le(0));
  // An empty item still takes its four length bytes, so the reader can tell it from a missing one.
  const std::vector<Bytes> items = {{}, {'a', 'b', 'c'}};
  EXPECT_EQ(*encode_byte_string_list(items),
            cat_bytes({u32_le(2), u32_le(0), u32_le(3), Bytes{'a', 'b', 'c'}}));
}

TEST(GrantsAck, CountedIdsAfterTheHeader) {
  const std::vector<Oid> ids = {filled_oid(1), filled_oid(2)};
  auto payload = encode_grants_ack(ids);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 2u + 4u + 64u);
  EXPECT_EQ(decode_grants_ack(*payload), ids);
  // Two header bytes and a four-byte count of zero: a valid acknowledgement of nothing.
  EXPECT_EQ(decode_grants_ack(Bytes{14, 0, 0, 0, 0, 0}), std::vector<Oid>{});

  // Leaves the second id with 31 of its 32 bytes while the count still says two.
  Bytes short_by_one = *payload;
  short_by_one.pop_back();
  EXPECT_EQ(net_error_display(decode_grants_ack(short_by_one).error()),
            "http: backend error: bundle truncated");
  // An unsupported version has no "backend error: " prefix, so here the text matches what the
  // other readers give.
  EXPECT_EQ(net_error_display(decode_grants_ack(Bytes{15, 0, 0, 0, 0, 0}).error()),
            "http: " + kV15Text);
}

TEST(GrantId, IsTheBlobsDigest) {
  const Bytes blob = {1, 2, 3};
  EXPECT_EQ(grant_id(blob), codec::crypto::blake3(blob));
  // Dropping the last byte must change the id, so the digest depends on the whole blob and not
  // just its start.
  EXPECT_NE(grant_id(blob), grant_id(Bytes{1, 2}));
}

}  // namespace
}  // namespace varn::net
