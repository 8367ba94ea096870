#include "varn-work/position/version_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

using codec::Oid;

TEST(VersionGraphRows, OneRowPerIdInTheOrderGiven) {
  testing::SignedHistory repo;
  const Oid root = repo.record({{"a.txt", "a\n"}}, "root");
  const Oid left = repo.record({{"a.txt", "left\n"}}, "left");
  repo.pin(root);
  const Oid right = repo.record({{"b.txt", "b\n"}}, "right");
  const Oid draft = repo.working({{"c.txt", "c\n"}}, "draft");
  Oid unknown{};
  unknown.bytes.fill(0x5a);

  const std::vector<Oid> asked{draft, unknown, right, root, left, root};
  const std::vector<VersionRow> rows = version_graph_rows(repo.handle, asked);
  ASSERT_EQ(rows.size(), asked.size());
  struct Expected {
    std::vector<Oid> parents;
    bool is_signed;
    bool has_child;
  };
  const std::vector<Expected> expected{
      {{right}, false, false},  // the unsigned working change
      {{}, false, false},       // a version the graph does not hold
      {{root}, true, true},     // the working change stands on it
      {{}, true, true},         // two children
      {{root}, true, false},    // a tip of its own line
      {{}, true, true},         // asked twice, answered twice
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].version_id, asked[i]);
    EXPECT_EQ(rows[i].parent_ids, expected[i].parents);
    EXPECT_EQ(rows[i].is_signed, expected[i].is_signed);
    EXPECT_EQ(rows[i].has_child, expected[i].has_child);
  }
  EXPECT_TRUE(version_graph_rows(repo.handle, {}).empty());
}

}  // namespace
}  // namespace varn::work
