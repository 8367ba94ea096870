/*
 * Checks both answer decoders on hand-written byte strings, comparing whole results and exact
 * error texts. The tables of good and bad lists run through one loop each, while the peek cases
 * stand alone. Lengths and counts are spelled out byte by byte, lowest first, so the byte order is
 * tested too.
 */
#include "varn-net/grant_list.hpp"

#include <gtest/gtest.h>

namespace varn::net {
namespace {

codec::Bytes mailbox_bytes(std::initializer_list<int> values) {
  codec::Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(GrantList, BlobsAndTheCursorAfterThem) {
  const struct {
    const char* what;
    codec::Bytes answer;
    std::vector<codec::Bytes> blobs;
    codec::Bytes rest;
  } cases[] = {
      {"empty list", mailbox_bytes({0, 0, 0, 0}), {}, {}},
      {"two blobs",
       mailbox_bytes({2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0}),
       {mailbox_bytes({7}), {}},
       {}},
      {"a cursor after the list",
       mailbox_bytes({1, 0, 0, 0, 2, 0, 0, 0, 8, 9, 0xAA, 0xBB}),
       {mailbox_bytes({8, 9})},
       mailbox_bytes({0xAA, 0xBB})},
      {"bytes after an empty list", mailbox_bytes({0, 0, 0, 0, 5}), {}, mailbox_bytes({5})},
  };
  for (const auto& c : cases) {
    const auto list = decode_grant_list(c.answer);
    // Ends the test on a failed decode, because the lines below dereference `list`.
    ASSERT_TRUE(list) << c.what << ": " << list.error();
    EXPECT_EQ(list->blobs, c.blobs) << c.what;
    EXPECT_EQ(list->rest, c.rest) << c.what;
  }
}

// In the fifth case the first blob, 7, reads well, but only two bytes are left for the second
// length. The whole answer then fails and the first blob is not returned.
TEST(GrantList, ShortAndTruncatedAnswers) {
  const struct {
    codec::Bytes answer;
    const char* error;
  } cases[] = {
      {{}, "grant response too short"},
      {mailbox_bytes({1, 0, 0}), "grant response too short"},
      {mailbox_bytes({1, 0, 0, 0}), "grant response truncated at length"},
      {mailbox_bytes({1, 0, 0, 0, 1, 0, 0}), "grant response truncated at length"},
      {mailbox_bytes({2, 0, 0, 0, 1, 0, 0, 0, 7, 1, 0}), "grant response truncated at length"},
      {mailbox_bytes({1, 0, 0, 0, 2, 0, 0, 0, 7}), "grant response truncated at blob"},
      {mailbox_bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7}), "grant response truncated at blob"},
      // a count of four billion over eight bytes sets nothing aside for it
      {mailbox_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), "grant response truncated at length"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_grant_list(c.answer).error(), c.error);
}

// Seven bytes still give no self-grant count, since the second number needs all eight. In the last
// case the ninth byte is ignored, and 0x80 as the top byte must come out as 0x80000000.
TEST(PeekCounts, TotalThenSelfGrantsWhenPresent) {
  EXPECT_EQ(decode_peek_counts(mailbox_bytes({1, 2, 3})).error(), "peek response too short");
  EXPECT_EQ(decode_peek_counts({}).error(), "peek response too short");
  EXPECT_EQ(decode_peek_counts(mailbox_bytes({5, 1, 0, 0})), (PeekAnswer{261, std::nullopt}));
  EXPECT_EQ(decode_peek_counts(mailbox_bytes({5, 0, 0, 0, 2, 0, 0})),
            (PeekAnswer{5, std::nullopt}));
  EXPECT_EQ(decode_peek_counts(mailbox_bytes({5, 0, 0, 0, 2, 0, 0, 0})), (PeekAnswer{5, 2}));
  EXPECT_EQ(decode_peek_counts(mailbox_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 9})),
            (PeekAnswer{0xFFFFFFFF, 0x80000000}));
}

}  // namespace
}  // namespace varn::net
