/*
 * Tests the value type and its two looser equalities, the reserved-name bits, and then the wire
 * form. The full_form and bundle_form helpers encode a value, and the wire tests compare the
 * result with literal bytes or read it back through a ByteCursor. The refusal cases compare the
 * error text, so rewording an error in the codec means changing it here too.
 */
#include "varn-codec/visibility.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varn::codec {
namespace {

TEST(Visibility, TiersAndAccessors) {
  EXPECT_TRUE(Visibility().is_internal());
  // The second "alice" shows that the factory neither sorts nor removes repeats.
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
  // An empty list matches on either side, while two filled lists must agree element by element.
  EXPECT_TRUE(visibility_eq(ab, none));
  EXPECT_TRUE(visibility_eq(none, ba));
  EXPECT_FALSE(visibility_eq(ab, ba));
  EXPECT_FALSE(visibility_eq(ab, Visibility::restricted({"a"})));
  EXPECT_TRUE(visibility_eq(Visibility::embargoed(1), Visibility::embargoed(1)));
  EXPECT_FALSE(visibility_eq(Visibility::embargoed(1), Visibility::embargoed(2)));
  // The empty list matches only within its own tier; the tier check comes first.
  EXPECT_FALSE(visibility_eq(Visibility::internal(), none));
  EXPECT_NE(ab, none);  // exact equality stays exact
}

TEST(Visibility, SameSealAsideOrderAndRepeats) {
  struct Case {
    const char* what;
    Visibility a;
    Visibility b;
    bool same;
  };
  // The first two rows fail visibility_eq and pass only through the sorted, repeat-free lists.
  // "holders stripped" is the reverse: it passes through visibility_eq, as the lists {} and {"a"}
  // differ. In "another tier" the seals differ, although rank_seals gives the same readers for
  // both.
  const std::vector<Case> cases = {
      {"a holder named twice", Visibility::restricted({"a"}), Visibility::restricted({"a", "a"}),
       true},
      {"holders reordered", Visibility::restricted({"a", "b"}), Visibility::restricted({"b", "a"}),
       true},
      {"a holder added", Visibility::restricted({"a"}), Visibility::restricted({"a", "b"}), false},
      {"holders stripped", Visibility::restricted({}), Visibility::restricted({"a"}), true},
      {"another tier", Visibility::restricted({"*"}), Visibility::internal(), false},
      {"another reveal", Visibility::embargoed(1), Visibility::embargoed(2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibility_same_seal(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(visibility_same_seal(c.b, c.a), c.same) << c.what;
  }
}

TEST(Visibility, ReservedGrantBits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(reserved_grant_bits(V{"*", "*"}), 0x01);
  EXPECT_EQ(reserved_grant_bits(V{"alice", "@world"}), 0x02);
  // 0x01 | 0x02 = 0x03, whatever order the names come in.
  EXPECT_EQ(reserved_grant_bits(V{"@world", "*"}), 0x03);
  // Matching is exact: a capital letter or a leading space makes an ordinary name.
  EXPECT_EQ(reserved_grant_bits(V{"@World", " *"}), 0x00);
  EXPECT_TRUE(recipients_include_world(V{"*", "@world"}));
  EXPECT_FALSE(recipients_include_world(V{"*", "@World"}));
}

}  // namespace
}  // namespace varn::codec

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;

Bytes full_form(const Visibility& v) {
  ByteWriter w;
  write_visibility(w, v);
  // finish() can be called only on an rvalue, hence the move. The result is dereferenced
  // unchecked, as these short lists stay far below the 32-bit limit at which a writer fails.
  return *std::move(w).finish();
}
Bytes bundle_form(const Visibility& v) {
  ByteWriter w;
  write_visibility_bundle_form(w, v);
  return *std::move(w).finish();
}

TEST(VisibilityWire, KnownBytes) {
  EXPECT_EQ(full_form(Visibility::internal()), bytes_of({0}));
  EXPECT_EQ(full_form(Visibility::embargoed(1)), bytes_of({2, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Tag 1, a count of 1 in four bytes, a length of 1 in four bytes, then the character.
  Bytes star = bytes_of({1, 1, 0, 0, 0, 1, 0, 0, 0, '*'});
  EXPECT_EQ(full_form(Visibility::restricted({"*"})), star);
  EXPECT_EQ(bundle_form(Visibility::restricted({"*"})), star);
  EXPECT_EQ(bundle_form(Visibility::restricted({"alice", "@world"})),
            bytes_of({1, 1, 0, 0, 0, 6, 0, 0, 0, '@', 'w', 'o', 'r', 'l', 'd'}));
  // With no reserved holder the count is 0, which reads back as the empty list that visibility_eq
  // matches with every Restricted value.
  EXPECT_EQ(bundle_form(Visibility::restricted({"alice"})), bytes_of({1, 0, 0, 0, 0}));
  // The reserved holders keep their written order, and the count is 2 because "bob" is left out.
  EXPECT_EQ(bundle_form(Visibility::restricted({"@world", "bob", "*"})),
            bytes_of({1, 2, 0, 0, 0, 6, 0, 0, 0, '@', 'w', 'o', 'r', 'l', 'd', 1, 0, 0, 0, '*'}));
}

TEST(VisibilityWire, RoundTrips) {
  // The eight bytes of this reveal time all differ, so a mistake in byte order would show. The
  // last holder is one character of two bytes, since lengths count bytes.
  for (const auto& v : {Visibility::internal(), Visibility::embargoed(0xfedcba9876543210ull),
                        Visibility::restricted({}),
                        Visibility::restricted({"alice", "bob", "alice", "\xc3\xa9"})}) {
    Bytes b = full_form(v);
    ByteCursor c(b);
    EXPECT_EQ(read_visibility(c), v);
    EXPECT_TRUE(c.at_end());
    ByteCursor s(b);
    EXPECT_TRUE(skip_visibility(s));
    // Skipping must stop exactly where reading does, or whatever follows would be read from the
    // wrong place.
    EXPECT_TRUE(s.at_end());
    // A cut encoding ends before its tag, count, length or payload is complete, so both functions
    // have to report an error.
    testing::expect_every_prefix_fails(b, [](const Bytes& p) {
      ByteCursor pc(p);
      return read_visibility(pc);
    });
    testing::expect_every_prefix_fails(b, [](const Bytes& p) {
      ByteCursor pc(p);
      return skip_visibility(pc);
    });
  }
}

TEST(VisibilityWire, Refusals) {
  Bytes three = bytes_of({3});
  ByteCursor a(three);
  EXPECT_EQ(backend_text(read_visibility(a)), "bad vis tag 3");
  ByteCursor a2(three);
  EXPECT_EQ(backend_text(skip_visibility(a2)), "bad vis tag 3");

  // 0xff cannot occur in UTF-8. The skip passes over it because it only measures the text; the
  // read checks it and refuses.
  Bytes not_utf8 = bytes_of({1, 1, 0, 0, 0, 1, 0, 0, 0, 0xff});
  ByteCursor s(not_utf8);
  EXPECT_TRUE(skip_visibility(s));
  ByteCursor r(not_utf8);
  EXPECT_EQ(backend_text(read_visibility(r)), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(VisibilityWire, ReservedGrants) {
  struct Case {
    int byte;
    std::vector<std::string> names;
    std::string error;
  };
  // An empty error marks a row that must succeed. 0xff has both known bits set and is still
  // refused because of the others.
  const Case cases[] = {
      {0, {}, ""},
      {1, {"*"}, ""},
      {2, {"@world"}, ""},
      {3, {"*", "@world"}, ""},
      {4, {}, "unknown reserved-grant bits 0x04"},
      {0xff, {}, "unknown reserved-grant bits 0xff"},
  };
  for (const auto& c : cases) {
    Bytes b = bytes_of({c.byte});
    ByteCursor cur(b);
    auto r = read_reserved_grants(cur);
    if (c.error.empty())
      EXPECT_EQ(r, c.names);
    else
      EXPECT_EQ(backend_text(r), c.error);
  }
}

}  // namespace
}  // namespace varn::codec
