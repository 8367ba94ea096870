#include "varn-core/store/state_files.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

codec::Oid oid(std::uint8_t first) {
  codec::Oid o;
  o[0] = first;
  o[31] = 0xee;
  return o;
}

TEST(StateFiles, IdentityNameIsKeptAsStored) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(dir / "identity", "alice\n");
  EXPECT_EQ(load_identity_name(layout), "alice\n");
  write_bytes(dir / "identity", "bad\xff");
  auto bad = load_identity_name(layout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().backend_message(), "invalid utf-8 sequence of 1 bytes from index 3");
}

TEST(StateFiles, ShallowRecord) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  struct Case {
    std::string content;
    std::optional<ShallowState> expected;
  } cases[] = {
      {"asked = 3\nwidth = 12\n", ShallowState{12, "3"}},
      {"width=+7\r\n", ShallowState{7, ""}},
      {"width = 0\n", std::nullopt},
      {"width = -4\n", std::nullopt},
      {"width = 12x\n", std::nullopt},
      {"width = 5\nwidth = abc\n", std::nullopt},
      {"width = 99999999999999999999\n", std::nullopt},
      {"no equals\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "shallow", c.content);
    EXPECT_EQ(load_shallow(layout), c.expected) << c.content;
  }
  ASSERT_TRUE(save_shallow(layout, 4, "all"));
  EXPECT_EQ(read_bytes(dir / "shallow"), "width = 4\nasked = all\n");
  EXPECT_EQ(load_shallow(layout), (ShallowState{4, "all"}));
  ASSERT_TRUE(save_shallow(layout, 0, ""));
  EXPECT_FALSE(fs::exists(dir / "shallow"));
  EXPECT_TRUE(save_shallow(layout, 0, ""));
}

TEST(StateFiles, DeferredBodies) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(load_deferred_bodies(layout), std::nullopt);
  ASSERT_TRUE(save_deferred_bodies(layout, "https://relay.example", "x"));
  EXPECT_EQ(load_deferred_bodies(layout), (DeferredBodies{"https://relay.example", "x"}));
  // Present but unreadable: a record with both fields empty.
  fs::remove(dir / "deferred-bodies");
  fs::create_directories(dir / "deferred-bodies");
  EXPECT_EQ(load_deferred_bodies(layout), DeferredBodies{});
}

TEST(StateFiles, LostLedger) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_TRUE(load_lost(layout)->empty());
  ASSERT_TRUE(save_lost(layout, {oid(2), oid(1)}));
  EXPECT_EQ(read_bytes(dir / "lost").size(), 64u);
  EXPECT_EQ(load_lost(layout), (std::set<codec::Oid>{oid(1), oid(2)}));
  ASSERT_TRUE(save_lost(layout, {}));
  EXPECT_FALSE(fs::exists(dir / "lost"));

  write_bytes(dir / "lost", std::string(40, 'x'));
  auto bad = load_lost(layout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().backend_message(),
            "malformed .varn/lost: 40 bytes is not a whole number of 32-byte ids — refusing "
            "rather than misreading (ADR 0019); if a newer varn wrote this repo, upgrade varn");
}

TEST(IdSets, DuplicatesCollapseAndBadLengthsAreRefused) {
  Bytes twice;
  const codec::Oid a = oid(9);
  twice.insert(twice.end(), a.begin(), a.end());
  twice.insert(twice.end(), a.begin(), a.end());
  EXPECT_EQ(decode_id_set(twice, "abandoned"), std::set<codec::Oid>{a});
  EXPECT_TRUE(decode_id_set({}, "abandoned")->empty());
  EXPECT_EQ(decode_id_set(Bytes(33), "abandoned").error().backend_message(),
            malformed_id_list_message("abandoned", 33));
}

}  // namespace
}  // namespace varn::core
