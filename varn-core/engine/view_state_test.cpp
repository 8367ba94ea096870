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

TEST(OpView, CaptureReadsTheViewAndTheMainPositionFiles) {
  Position p;
  write_bytes(p.at("heads"), "H");
  write_bytes(p.at("dock"), "feature");
  write_bytes(p.at("tip"), "T");
  write_bytes(p.at("keyring"), "not view state");
  // An unreadable entry (a directory where a file should be) is an absent slot, not an error.
  fs::create_directories(p.at("bisect"));
  const OpView view = capture_op_view(p.layout);
  EXPECT_EQ(view.slots[0], bytes_of("H"));
  EXPECT_EQ(view.slots[3], bytes_of("feature"));
  for (std::size_t slot : {1, 2, 4, 5, 6, 7}) EXPECT_FALSE(view.slots[slot]) << slot;
  ASSERT_EQ(view.position_files.size(), 1u);
  EXPECT_EQ(view.position_files[0].name, "main");
  EXPECT_EQ(view.position_files[0].files[1], bytes_of("T"));
  EXPECT_FALSE(view.position_files[0].files[0]);
}

TEST(OpView, ApplyRewritesTheViewAndNothingElse) {
  Position p;
  write_bytes(p.at("heads"), "old heads");
  write_bytes(p.at("conflicts"), "old conflicts");
  write_bytes(p.at("in-progress"), "stopped");
  write_bytes(p.at("keyring"), "keys");
  write_bytes(p.at("graph"), "graph");
  OpView view;
  view.slots[0] = bytes_of("new heads");
  view.slots[6] = bytes_of("settled");
  view.position_files.push_back(
      {"main", {bytes_of("W"), std::nullopt, std::nullopt, std::nullopt}});
  view.position_files.push_back({"other", {bytes_of("ignored"), {}, {}, {}}});
  ASSERT_TRUE(apply_op_view(view, p.layout).has_value());
  EXPECT_EQ(read_bytes(p.at("heads")), "new heads");
  EXPECT_EQ(read_bytes(p.at("resolved")), "settled");
  EXPECT_EQ(read_bytes(p.at("working")), "W");
  // Absent slots remove their files; a file already missing is no failure.
  EXPECT_FALSE(fs::exists(p.at("conflicts")));
  EXPECT_FALSE(fs::exists(p.at("in-progress")));
  EXPECT_FALSE(fs::exists(p.at("bisect")));
  EXPECT_EQ(read_bytes(p.at("keyring")), "keys");
  EXPECT_EQ(read_bytes(p.at("graph")), "graph");
  EXPECT_EQ(capture_op_view(p.layout), (OpView{view.slots, {view.position_files[0]}}));
  // No staging file is left behind.
  for (const auto& entry : fs::directory_iterator(p.layout.position_dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// A failure part way through publishing puts back every file already replaced, so the position
// shows the old view whole, never a mix of old and new files.
TEST(OpView, AFailedApplyLeavesTheOldViewWhole) {
  for (std::size_t fail_at : {0, 1, 3, 6, 11}) {
    Position p;
    write_bytes(p.at("heads"), "old heads");
    write_bytes(p.at("working-change"), "old working");
    write_bytes(p.at("dock"), "old dock");
    write_bytes(p.at("tip"), "old tip");
    const OpView before = capture_op_view(p.layout);
    OpView view;
    for (std::size_t slot = 0; slot < kViewSlots; ++slot) {
      if (slot != 2) view.slots[slot] = bytes_of("new " + std::to_string(slot));
    }
    view.position_files.push_back(
        {"main",
         {bytes_of("new working"), std::nullopt, bytes_of("new hash"), bytes_of("new next")}});
    fail_view_publish_at_for_testing(fail_at);
    const IoResult applied = apply_op_view(view, p.layout);
    fail_view_publish_at_for_testing(std::nullopt);
    EXPECT_FALSE(applied.has_value()) << fail_at;
    EXPECT_EQ(capture_op_view(p.layout), before) << fail_at;
    for (const auto& entry : fs::directory_iterator(p.layout.position_dir)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace varn::core
