#include "varn-core/oplog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "varn-core/store/atomic_file.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;

class OpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varn-oplog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    layout_ = StoreLayout::primary(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  StoreLayout layout_;
};

TEST_F(OpLogTest, FirstRecordIsNumberOneAndCarriesTheView) {
  ASSERT_TRUE(write_atomic(heads_path(layout_), std::string(65, 'h')));
  ASSERT_TRUE(write_atomic(next_change_path(layout_), std::string(16, 'n')));
  auto record = record_op(layout_, "init", "main", "initialized repo", false, 1700000000);
  ASSERT_TRUE(record) << codec::codec_error_display(record.error());
  EXPECT_EQ(record->number, 1u);
  EXPECT_EQ(record->view_op, 1u);
  auto log = load_op_log(layout_);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0], *record);
  EXPECT_EQ((*log)[0].kind, "init");
  EXPECT_EQ(op_heads((*log)[0]).size(), 2u);  // 65 bytes: two heads, the tail ignored
  ASSERT_EQ((*log)[0].position_files.size(), 1u);
  EXPECT_EQ((*log)[0].position_files[0].name, "main");
  EXPECT_TRUE((*log)[0].position_files[0].next_change);
  EXPECT_FALSE((*log)[0].position_files[0].working);
  EXPECT_FALSE(fs::exists(dir_ / "store.lock"));

  auto second = record_op(layout_, "grant", "main", "grant a → b", true, 1700000001);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 2u);
  EXPECT_EQ(load_op_log(layout_)->size(), 2u);
}

TEST_F(OpLogTest, RoundTripKeepsEverySlot) {
  OpRecord record;
  record.number = 1;
  record.view_op = 1;
  record.kind = "new";
  record.dock = "main";
  record.description = "d";
  for (std::size_t slot = 0; slot < kViewSlots; ++slot) {
    record.view[slot] = Bytes(slot, static_cast<std::uint8_t>(slot));
  }
  auto decoded = decode_op_log(encode_op_log({record}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<OpRecord>{record});
}

TEST_F(OpLogTest, TrailingSectionsAreOptionalAndForgiving) {
  OpRecord a;
  a.number = 1;
  a.view_op = 1;
  a.view[5] = Bytes{1};
  a.view[6] = Bytes{2};
  a.view[7] = Bytes{3};
  OpRecord b = a;
  b.number = 2;
  Bytes full = encode_op_log({a, b});
  // Each trailing section is 4 + 2 * 6 bytes; drop all three.
  Bytes inline_only(full.begin(), full.end() - 3 * (4 + 2 * 6));
  auto decoded = decode_op_log(inline_only);
  ASSERT_TRUE(decoded);
  for (const OpRecord& r : *decoded) {
    EXPECT_FALSE(r.view[5]);
    EXPECT_FALSE(r.view[7]);
  }
  Bytes extra = full;
  extra.push_back(0xff);
  EXPECT_TRUE(decode_op_log(extra));
}

TEST_F(OpLogTest, BadHeadersAndTruncation) {
  EXPECT_TRUE(load_op_log(layout_)->empty());  // no file
  Bytes bytes = encode_op_log({OpRecord{}});
  bytes[0] = 0;
  EXPECT_EQ(codec::codec_error_display(decode_op_log(bytes).error()),
            "unsupported format version v0 — upgrade varn (this build reads up to v14)");
  bytes[0] = 15;
  EXPECT_FALSE(decode_op_log(bytes));
  bytes[0] = 14;
  bytes[1] = 9;
  EXPECT_TRUE(decode_op_log(bytes));
  ASSERT_GT(bytes.size(), 20u);
  bytes.erase(bytes.end() - 20, bytes.end());
  EXPECT_EQ(codec::codec_error_display(decode_op_log(bytes).error()),
            "backend error: bundle truncated");
}

}  // namespace
}  // namespace varn::core
