/*
 * Checks collect_unpushable on one fixed head list, c, b, a, against a table of abandoned sets and
 * working versions.
 */
#include "varn-work/sync/unpushable_heads.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

using codec::Oid;

Oid head_id(std::uint8_t fill) {
  Oid id;
  id.bytes.fill(fill);
  return id;
}

TEST(CollectUnpushable, KeepsAbandonedHeadsOtherThanTheWorkingVersion) {
  const Oid a = head_id(1);
  const Oid b = head_id(2);
  const Oid c = head_id(3);
  const Oid gone = head_id(9);
  struct Case {
    const char* what;
    std::set<Oid> abandoned;
    std::optional<Oid> working;
    std::vector<Oid> expected;
  };
  // The heads run opposite to the ids' order, so a result built by walking the abandoned set would
  // give {a, c} and fail. The id gone is abandoned but no head, so it must drop out.
  const Case cases[] = {
      {"nothing abandoned", {}, std::nullopt, {}},
      {"abandoned heads in the heads' order", {c, a, gone}, std::nullopt, {c, a}},
      {"the working version is left out", {c, a}, c, {a}},
      {"a working version that is no head changes nothing", {a}, b, {a}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(collect_unpushable({c, b, a}, k.abandoned, k.working), k.expected) << k.what;
  }
}

}  // namespace
}  // namespace varn::work
