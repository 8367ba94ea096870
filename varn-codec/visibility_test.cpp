#include "varn-codec/visibility.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(Visibility, TiersAndAccessors) {
  EXPECT_TRUE(Visibility().is_internal());
  auto r = Visibility::restricted({"alice", "bob", "alice"});
  EXPECT_TRUE(r.is_restricted());
  EXPECT_EQ(r.holders(), (std::vector<std::string>{"alice", "bob", "alice"}));
  auto e = Visibility::embargoed(1700000000);
  EXPECT_EQ(e.tier(), Visibility::Tier::Embargoed);
  EXPECT_EQ(e.reveal_at(), 1700000000u);
  EXPECT_TRUE(e.holders().empty());
}

TEST(Visibility, EntryEquality) {
  auto ab = Visibility::restricted({"a", "b"});
  auto ba = Visibility::restricted({"b", "a"});
  auto none = Visibility::restricted({});
  EXPECT_TRUE(visibility_eq(ab, none));
  EXPECT_TRUE(visibility_eq(none, ba));
  EXPECT_FALSE(visibility_eq(ab, ba));
  EXPECT_FALSE(visibility_eq(ab, Visibility::restricted({"a"})));
  EXPECT_TRUE(visibility_eq(Visibility::embargoed(1), Visibility::embargoed(1)));
  EXPECT_FALSE(visibility_eq(Visibility::embargoed(1), Visibility::embargoed(2)));
  EXPECT_FALSE(visibility_eq(Visibility::internal(), none));
  EXPECT_NE(ab, none);  // exact equality stays exact
}

TEST(Visibility, ReservedGrantBits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(reserved_grant_bits(V{"*", "*"}), 0x01);
  EXPECT_EQ(reserved_grant_bits(V{"alice", "@world"}), 0x02);
  EXPECT_EQ(reserved_grant_bits(V{"@world", "*"}), 0x03);
  EXPECT_EQ(reserved_grant_bits(V{"@World", " *"}), 0x00);
  EXPECT_TRUE(recipients_include_world(V{"*", "@world"}));
  EXPECT_FALSE(recipients_include_world(V{"*", "@World"}));
}

}  // namespace
}  // namespace varn::codec
