/*
 * Pins the wire format byte for byte from both sides. Writer tests compare finished buffers with
 * literal bytes; reader tests run a ByteCursor over hand-built buffers and check values and exact
 * error texts. A writer keeps its error until finish, while a cursor reports it from the read that
 * runs short.
 */
#include "varn-codec/wire.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;

TEST(Wire, WriterLayouts) {
  ByteWriter w;
  // An empty byte string still gets its four-byte length, the first four zeros expected below.
  w.write_len_bytes({});
  w.write_u32_len(1);
  w.write_u64(1);
  w.write_format_header();
  w.write_text("ab");
  w.write_path_text("a\\b");
  // An absent optional is the single byte 0; a present one is 1 and then eight bytes, lowest
  // first, hence 8 down to 1 at the end.
  w.write_opt_u64(std::nullopt);
  w.write_opt_u64(0x0102030405060708ull);
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            bytes_of({0, 0,   0,   0, 1, 0, 0, 0,   1,   0,   0, 0, 0, 0, 0, 0, 14, 0, 2, 0, 0,
                      0, 'a', 'b', 3, 0, 0, 0, 'a', '/', 'b', 0, 1, 8, 7, 6, 5, 4,  3, 2, 1}));
}

TEST(Wire, CountAbove32BitsIsAnErrorNotATruncation) {
  ByteWriter w;
  // One past the largest 32-bit value: narrowed unchecked, it would become 0 and look like a valid
  // empty count.
  w.write_u32_len(std::size_t{1} << 32);
  EXPECT_FALSE(w.ok());
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().backend_message(),
            "count exceeds u32::MAX — varn wire format uses 32-bit length prefixes");
  ByteWriter ok;
  ok.write_u32_len(0xffffffffu);
  EXPECT_TRUE(ok.ok());
}

TEST(Wire, ReadersAndTruncation) {
  Bytes three = bytes_of({1, 2, 3});
  ByteCursor c3(three);
  EXPECT_EQ(backend_text(c3.read_u32()), "bundle truncated");

  Bytes four = bytes_of({1, 0, 0, 0});
  ByteCursor c4(four);
  EXPECT_EQ(c4.read_u32(), 1u);
  EXPECT_TRUE(c4.at_end());

  Bytes huge = bytes_of({0xff, 0xff, 0xff, 0xff, 'a', 'b'});
  ByteCursor ch(huge);
  EXPECT_EQ(backend_text(ch.read_len_bytes()), "bundle truncated");

  Bytes u64 = bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 9});
  ByteCursor c8(u64);
  EXPECT_EQ(c8.read_u64(), 1u);
  EXPECT_EQ(backend_text(c8.read_u64()), "bundle truncated");

  Bytes slice = bytes_of({2, 0, 0, 0, 'h', 'i', 'x'});
  ByteCursor cs(slice);
  auto view = cs.read_len_slice();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), slice.data() + 4);  // a view, not a copy
  EXPECT_EQ(cs.remaining(), 1u);
}

TEST(Wire, FormatHeader) {
  struct Case {
    Bytes bytes;
    std::string outcome;
  };
  // The second header byte does not change the version: {14, 7} is still v14. Version 0 is refused
  // just as a too new one is.
  const Case cases[] = {
      {bytes_of({14, 7}), "v14"},
      {bytes_of({1, 0}), "v1"},
      {bytes_of({15, 0}),
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {bytes_of({0, 0}),
       "unsupported format version v0 — upgrade varn (this build reads up to v14)"},
      {bytes_of({14}), "backend error: bundle truncated"},
  };
  for (const auto& c : cases) {
    ByteCursor cur(c.bytes);
    auto h = cur.read_format_header();
    std::string got = h ? "v" + std::to_string(h->version) : codec_error_display(h.error());
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(Wire, TextsMustBeUtf8) {
  Bytes lone = bytes_of({1, 0, 0, 0, 0xc3});
  ByteCursor a(lone);
  EXPECT_EQ(backend_text(a.read_len_string()), "incomplete utf-8 byte sequence from index 0");
  // The reported index counts from the start of the text, not of the buffer: 0xff is the buffer's
  // sixth byte but index 1 here.
  Bytes bad = bytes_of({2, 0, 0, 0, 0x61, 0xff});
  ByteCursor b(bad);
  EXPECT_EQ(backend_text(b.read_len_string()), "invalid utf-8 sequence of 1 bytes from index 1");
  Bytes path = bytes_of({3, 0, 0, 0, 'x', '\\', 'y'});
  ByteCursor p(path);
  EXPECT_EQ(p.read_path_text(), "x/y");
}

TEST(Wire, OptionalsTakeAnyNonZeroPresence) {
  Bytes b = bytes_of({7, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  ByteCursor c(b);
  EXPECT_EQ(c.read_opt_u64().value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(c.read_opt_u64().value(), std::optional<std::uint64_t>());
}

TEST(Wire, ListReservationIsCappedByBytesPresent) {
  // A forged count of 1,000,000 with two real items: fails once the items run out.
  Bytes b = bytes_of({0x40, 0x42, 0x0f, 0x00, 1, 2});
  ByteCursor c(b);
  auto r = read_list<std::uint8_t>(c, 4096, 1, [](ByteCursor& cur) { return cur.read_u8(); });
  EXPECT_EQ(backend_text(r), "bundle truncated");
  // The smallest of three bounds wins: the count, the cap, and the bytes left divided by the item
  // size. Here 2 / 1 = 2; next 1000 / 32 = 31 exceeds the count of 10; last the cap of 64 is
  // smallest.
  EXPECT_EQ(reserve_for_count(1000000, 4096, 2, 1), 2u);
  EXPECT_EQ(reserve_for_count(10, 4096, 1000, 32), 10u);
  EXPECT_EQ(reserve_for_count(100000, 64, 1 << 20, 4), 64u);
}

}  // namespace
}  // namespace varn::codec
