/*
 * Pins the exact text of the operation log listing. Records are built by hand, rendered in one
 * call and compared as a whole string, so a change in spacing, order or escaping fails the test.
 */
#include "varn-work/position/undo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/oplog.hpp"

namespace varn::work {
namespace {

core::OpRecord op_listing_record(std::uint32_t number, std::string kind, std::string description,
                                 std::vector<std::uint8_t> heads, bool barrier) {
  core::OpRecord record;
  record.number = number;
  record.view_op = number;
  record.kind = std::move(kind);
  record.description = std::move(description);
  // Empty heads leave the view without an entry under key 0, as in the "lane take" record.
  if (!heads.empty()) record.view[0] = std::move(heads);
  record.barrier = barrier;
  return record;
}

// Each head is four big-endian bytes padded with 28 bytes of 0xee, so 0x1a2b3c4d must print as
// 1a2b3c4d.
std::vector<std::uint8_t> op_listing_heads(std::initializer_list<std::uint32_t> firsts) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t first : firsts) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((first >> shift) & 0xff);
    bytes.resize(bytes.size() + 28, 0xee);
  }
  return bytes;
}

TEST(OpLogListing, FieldsPadHeadsShortenAndBarriersAreFlagged) {
  const std::vector<core::OpRecord> records = {
      op_listing_record(9, "lane take", "took a → b", {}, false),
      op_listing_record(12, "push", "push → origin", op_listing_heads({0x1a2b3c4d, 0x5e6f7a8b}),
                        true),
      op_listing_record(123456, "pull-grants-long", "x\x1b", {0xab}, false),
  };
  // The long number and kind overrun their columns and keep one space; the lone 0xab byte yields
  // no heads.
  EXPECT_EQ(render_op_log(records),
            "op 123456 pull-grants-long x␛\n"
            "op 12   push        push → origin  heads {1a2b3c4d, 5e6f7a8b}  ⚠ barrier\n"
            "op 9    lane take   took a → b\n");
  EXPECT_EQ(render_op_log({}), "no operations recorded yet\n");
}

}  // namespace
}  // namespace varn::work
