#include "varn-codec/readers_now.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::codec {
namespace {

constexpr std::uint64_t kNow = 1767323045;

struct Seal {
  Visibility visibility;
  bool published = false;
};

Seal restricted(std::vector<std::string> holders) {
  return {Visibility::restricted(std::move(holders))};
}

TEST(ReadersNow, EachSealReaches) {
  struct Case {
    const char* what;
    Seal seal;
    ReadersNow want;
  };
  const std::vector<Case> cases = {
      {"internal", {Visibility::internal()}, {Reach::kEveryone, {}}},
      {"published", {Visibility::internal(), true}, {Reach::kWorld, {}}},
      {"an embargo still running", {Visibility::embargoed(kNow + 1)}, {Reach::kNobody, {}}},
      {"an embargo opening this second", {Visibility::embargoed(kNow)}, {Reach::kEveryone, {}}},
      {"an embargo long past", {Visibility::embargoed(1)}, {Reach::kEveryone, {}}},
      {"holders, sorted and once each",
       restricted({"bob", "alice", "bob"}),
       {Reach::kHolders, {"alice", "bob"}}},
      {"holders naming everyone", restricted({"alice", "*"}), {Reach::kEveryone, {}}},
      {"holders naming the world", restricted({"alice", "@world"}), {Reach::kWorld, {}}},
      {"holders a bundle stripped", restricted({}), {Reach::kHolders, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readers_now(c.seal.visibility, c.seal.published, kNow), c.want) << c.what;
  }
}

// Every change of seal a `.varnattributes` edit can make, judged by who reads the result now.
TEST(ReadersNow, SealMovesTable) {
  struct Case {
    const char* what;
    Seal before;
    Seal after;
    SealMove want;
  };
  const Seal internal{Visibility::internal()};
  const Seal published{Visibility::internal(), true};
  const Seal running{Visibility::embargoed(kNow + 100)};
  const std::vector<Case> cases = {
      {"restricted to internal", restricted({"alice"}), internal, SealMove::kDemotion},
      {"restricted to a past embargo",
       restricted({"alice"}),
       {Visibility::embargoed(1)},
       SealMove::kDemotion},
      {"restricted to a running embargo", restricted({"alice"}), running, SealMove::kNoWider},
      {"restricted to everyone", restricted({"alice"}), restricted({"*"}), SealMove::kDemotion},
      {"restricted to the world too", restricted({"alice"}), restricted({"alice", "@world"}),
       SealMove::kPublication},
      {"restricted to published", restricted({"alice"}), published, SealMove::kPublication},
      {"a holder added", restricted({"alice"}), restricted({"alice", "bob"}), SealMove::kDemotion},
      {"a holder swapped", restricted({"alice"}), restricted({"bob"}), SealMove::kDemotion},
      {"a holder dropped", restricted({"alice", "bob"}), restricted({"bob"}), SealMove::kNoWider},
      {"holders reordered and repeated", restricted({"alice", "bob"}),
       restricted({"bob", "alice", "bob"}), SealMove::kNoWider},
      {"holders a bundle stripped", restricted({}), restricted({"alice", "bob"}),
       SealMove::kNoWider},
      {"stripped holders opened", restricted({}), internal, SealMove::kDemotion},
      {"a running embargo opened early", running, {Visibility::embargoed(1)}, SealMove::kDemotion},
      {"a running embargo moved later",
       running,
       {Visibility::embargoed(kNow + 900)},
       SealMove::kNoWider},
      {"a running embargo to holders", running, restricted({"alice"}), SealMove::kDemotion},
      {"a past embargo to internal", {Visibility::embargoed(1)}, internal, SealMove::kNoWider},
      {"internal to restricted", internal, restricted({"alice"}), SealMove::kNoWider},
      {"internal to everyone", internal, restricted({"*"}), SealMove::kNoWider},
      {"internal to published", internal, published, SealMove::kPublication},
      {"published to internal", published, internal, SealMove::kNoWider},
      {"published stays published", published, restricted({"@world"}), SealMove::kNoWider},
  };
  for (const Case& c : cases) {
    const ReadersNow before = readers_now(c.before.visibility, c.before.published, kNow);
    const ReadersNow after = readers_now(c.after.visibility, c.after.published, kNow);
    EXPECT_EQ(seal_move(before, after), c.want) << c.what;
    EXPECT_EQ(widens_readers(before, after), c.want != SealMove::kNoWider) << c.what;
  }
}

}  // namespace
}  // namespace varn::codec
