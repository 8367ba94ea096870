/*
 * Checks the rows against a sealed repository whose clock stands at 1000, covering readable,
 * empty, absent, embargoed, restricted and missing content in one call. Expected values sit in a
 * parallel list, matched to the request by index.
 */
#include "varn-work/position/version_contents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

TEST(PathContentsByVersion, OneRowPerPairWithAbsentAndUnopenableKeptApart) {
  testing::SealedRepo repo;  // clock 1000
  const Oid text = repo.seal("text\n");
  const Oid empty = repo.seal("");
  // 500 is before the clock's 1000, so this one opens; 4600 below is still ahead and stays closed.
  const Oid passed = repo.seal("revealed\n", Visibility::embargoed(500));
  const Oid soon = repo.seal("later\n", Visibility::embargoed(4600));
  const Oid theirs = repo.seal("theirs\n", Visibility::restricted({"bob"}));
  Oid missing{};
  missing.bytes.fill(0x77);
  Oid v1{};
  v1.bytes.fill(0x01);
  Oid v2{};
  v2.bytes.fill(0x02);

  // Versions and the first address repeat on purpose: rows are neither merged nor reordered.
  const std::vector<std::pair<Oid, std::optional<Oid>>> asked{
      {v1, text}, {v2, std::nullopt}, {v1, empty},   {v2, passed},
      {v1, soon}, {v2, theirs},       {v1, missing}, {v1, text},
  };
  const std::vector<std::optional<std::string>> expected{
      "text\n", "", "", "revealed\n", std::nullopt, std::nullopt, std::nullopt, "text\n",
  };
  const std::vector<VersionContentRow> rows = path_contents_by_version(repo.handle, asked);
  ASSERT_EQ(rows.size(), asked.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].version, asked[i].first);
    // Stops the test on a mismatch, so the dereference of the row's content below is reached only
    // when it is set.
    ASSERT_EQ(rows[i].content.has_value(), expected[i].has_value());
    if (expected[i]) {
      EXPECT_EQ(std::string(rows[i].content->begin(), rows[i].content->end()), *expected[i]);
    }
    EXPECT_FALSE(rows[i].ignored);
    EXPECT_FALSE(rows[i].boundary);
  }
  EXPECT_TRUE(path_contents_by_version(repo.handle, {}).empty());
}

}  // namespace
}  // namespace varn::work
