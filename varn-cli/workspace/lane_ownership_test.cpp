/*
 * Tests how a session is named and how lanes are matched to it and counted. The hash is checked
 * first, since derived session ids rest on it; the lane tests then build a small store on disk in
 * a scratch directory and read it back through a bare workspace handle.
 */
#include "varn-cli/workspace/lane_ownership.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "varn-cli/testing/scratch_dir.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-core/store/lanes_registry.hpp"

namespace varn::cli {
namespace {

using testing::ScratchDir;

// The bytes 0, 1, 2 and so on; values wrap after 255, which the lengths used here never reach.
codec::Bytes counting_bytes(std::size_t n) {
  codec::Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(SessionHash, MatchesSipHash13UnderZeroKeys) {
  // Known answers from an independent SipHash-1-3 (CPython's string hash with its secret
  // zeroed); the lengths cover a partial word only, whole words, and both.
  struct Case {
    codec::Bytes input;
    std::uint64_t expected;
  };
  // Lengths 1 and 3 are a partial word only, 8 and 16 whole 8-byte words, 15 and 20 whole words
  // with 7 and 4 bytes left over.
  const Case cases[] = {
      {{'a'}, 4644417185603328019ULL},
      {{'a', 'b', 'c'}, 13851880170939887858ULL},
      {counting_bytes(8), 16921169381604339434ULL},
      {counting_bytes(15), 17514137373579004394ULL},
      {counting_bytes(16), 9904005486622393783ULL},
      {counting_bytes(20), 7178233520606413056ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13_zero_keys(c.input), c.expected) << c.input.size() << " bytes";
  }
}

TEST(SessionId, TheEnvironmentWinsUnlessBlank) {
  const SessionNanos nanos = 1700000000123456789ULL;
  const std::string derived = "session-eed94b";
  EXPECT_EQ(session_id_for(" agent-7 \n", nanos, 4242), "agent-7");
  EXPECT_EQ(session_id_for("\t ", nanos, 4242), derived);
  EXPECT_EQ(session_id_for(std::nullopt, nanos, 4242), derived);
  // A lone 0xff byte is not valid UTF-8, so the value is passed over like a blank one.
  EXPECT_EQ(session_id_for("\xff", nanos, 4242), derived);
  // Time and process id both reach the hash.
  EXPECT_NE(session_id_for(std::nullopt, nanos + 1, 4242), derived);
  EXPECT_NE(session_id_for(std::nullopt, nanos, 4243), derived);
  // The id is computed once for the process.
  EXPECT_EQ(session_id(), session_id());
}

// A primary store in a scratch directory, with only the root and layout of the workspace filled
// in.
struct LaneStore {
  ScratchDir dir;
  Workspace workspace;
  LaneStore() {
    workspace.root = dir.path();
    workspace.layout = core::StoreLayout::primary(dir.path() / ".varn");
  }
  // Registers a lane, and writes an `owner` file only when one is given, so a lane without the
  // file can be told from one whose file is blank.
  void lane(std::string_view id, std::optional<std::string_view> owner = std::nullopt) {
    EXPECT_TRUE(
        core::write_lane_entry(workspace.layout, id, dir.path() / id, std::nullopt, false, 1));
    if (owner) dir.write(std::filesystem::path(".varn/lanes") / id / "owner", *owner);
  }
};

TEST(LaneOwnership, ComparesTheRecordedOwnerWithThisSession) {
  LaneStore store;
  // The trailing newline must not count: the owner still has to compare equal to this session's
  // id.
  store.lane("mine", session_id() + "\n");
  store.lane("theirs", "agent-9");
  store.lane("blank", "  ");
  store.lane("unowned");
  using Kind = LaneOwnership::Kind;
  EXPECT_EQ(lane_owned_by_session(store.workspace, "mine"), (LaneOwnership{Kind::kMine, {}}));
  EXPECT_EQ(lane_owned_by_session(store.workspace, "theirs"),
            (LaneOwnership{Kind::kForeign, "agent-9"}));
  EXPECT_EQ(lane_owned_by_session(store.workspace, "blank"), LaneOwnership{});
  EXPECT_EQ(lane_owned_by_session(store.workspace, "unowned"), LaneOwnership{});
  // A lane that was never registered reads as unowned, not as an error.
  EXPECT_EQ(lane_owned_by_session(store.workspace, "no-such-lane"), LaneOwnership{});
}

TEST(LaneOwnership, LanesAreCountedOnlyFromThePrimary) {
  LaneStore store;
  EXPECT_EQ(primary_lane_count(store.workspace), 0u);
  store.lane("lane-000001");
  store.lane("lane-000002");
  // An entry without a `path` file is no lane.
  store.dir.write(".varn/lanes/broken/heartbeat", "1");
  EXPECT_EQ(primary_lane_count(store.workspace), 2u);
  EXPECT_EQ(lane_count(store.workspace), 2u);
  // Setting a lane id turns the same handle into a lane: the primary count goes absent while the
  // store still holds 2.
  store.workspace.lane_id = "lane-000001";
  EXPECT_EQ(primary_lane_count(store.workspace), std::nullopt);
  EXPECT_EQ(lane_count(store.workspace), 2u);
}

}  // namespace
}  // namespace varn::cli
