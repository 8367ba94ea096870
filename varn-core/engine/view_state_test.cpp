#include "varn-core/engine/view_state.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

struct Position {
  TempDir tmp;
  StoreLayout layout = StoreLayout::primary(tmp / ".varn");
  fs::path at(std::string_view name) const { return layout.position_dir / name; }
};

void expect_no_staging_left(const Position& p) {
  for (const auto& entry : fs::directory_iterator(p.layout.position_dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(ApplyOpView, RewritesTheViewAndNothingElse) {
  Position p;
  write_bytes(p.at("heads"), "old heads");
  write_bytes(p.at("conflicts"), "old conflicts");
  write_bytes(p.at("in-progress"), "stopped");
  write_bytes(p.at("keyring"), "keys");
  write_bytes(p.at("graph"), "graph");
  std::array<std::optional<Bytes>, kViewSlots> slots;
  slots[0] = bytes_of("new heads");
  slots[6] = bytes_of("settled");
  const std::vector<OpPositionFiles> files = {
      {"main", bytes_of("W"), std::nullopt, std::nullopt, std::nullopt},
      {"other", bytes_of("ignored"), {}, {}, {}}};
  ASSERT_TRUE(apply_op_view(slots, files, p.layout).has_value());
  EXPECT_EQ(read_bytes(p.at("heads")), "new heads");
  EXPECT_EQ(read_bytes(p.at("resolved")), "settled");
  EXPECT_EQ(read_bytes(p.at("working")), "W");
  // Absent slots remove their files; a file already missing is no failure.
  EXPECT_FALSE(fs::exists(p.at("conflicts")));
  EXPECT_FALSE(fs::exists(p.at("in-progress")));
  EXPECT_FALSE(fs::exists(p.at("bisect")));
  EXPECT_EQ(read_bytes(p.at("keyring")), "keys");
  EXPECT_EQ(read_bytes(p.at("graph")), "graph");
  // What the operation log captures now is exactly what was applied.
  const OpRecord captured = capture_op_view(p.layout);
  EXPECT_EQ(captured.view, slots);
  EXPECT_EQ(captured.position_files, std::vector<OpPositionFiles>{files[0]});
  expect_no_staging_left(p);
}

// Slots whose files are missing or unreadable are captured as absent, without an error; applying
// that capture later removes the files that appeared meanwhile.
TEST(CaptureOpView, MissingAndUnreadableSlotsAreAbsent) {
  Position p;
  write_bytes(p.at("heads"), "heads");
  fs::create_directories(p.at("dock"));  // there, but not a file that reads
  const OpRecord captured = capture_op_view(p.layout);
  EXPECT_EQ(captured.view[0], bytes_of("heads"));
  for (std::size_t slot = 1; slot < kViewSlots; ++slot) {
    EXPECT_FALSE(captured.view[slot].has_value()) << slot;
  }
  fs::remove(p.at("dock"));
  for (const char* name : {"bisect", "resolved", "in-progress"}) write_bytes(p.at(name), "later");
  ASSERT_TRUE(apply_op_view(captured.view, captured.position_files, p.layout).has_value());
  for (const char* name : {"bisect", "resolved", "in-progress"}) {
    EXPECT_FALSE(fs::exists(p.at(name))) << name;
  }
  EXPECT_EQ(read_bytes(p.at("heads")), "heads");
}

// A failure part way through publishing puts back every file already replaced, so the position
// shows the old view whole, never a mix of old and new files.
TEST(ApplyOpView, AFailedApplyLeavesTheOldViewWhole) {
  for (std::size_t fail_at : {0, 1, 3, 6, 11}) {
    Position p;
    write_bytes(p.at("heads"), "old heads");
    write_bytes(p.at("working-change"), "old working");
    write_bytes(p.at("dock"), "old dock");
    write_bytes(p.at("tip"), "old tip");
    const OpRecord before = capture_op_view(p.layout);
    std::array<std::optional<Bytes>, kViewSlots> slots;
    for (std::size_t slot = 0; slot < kViewSlots; ++slot) {
      if (slot != 2) slots[slot] = bytes_of("new " + std::to_string(slot));
    }
    const std::vector<OpPositionFiles> files = {{"main", bytes_of("new working"), std::nullopt,
                                                 bytes_of("new hash"), bytes_of("new next")}};
    fail_view_publish_at_for_testing(fail_at);
    const IoResult applied = apply_op_view(slots, files, p.layout);
    fail_view_publish_at_for_testing(std::nullopt);
    EXPECT_FALSE(applied.has_value()) << fail_at;
    EXPECT_EQ(capture_op_view(p.layout), before) << fail_at;
    expect_no_staging_left(p);
  }
}

}  // namespace
}  // namespace varn::core
