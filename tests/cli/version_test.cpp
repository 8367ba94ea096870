/*
 * Checks that `varn -V` prints name and version on standard output and succeeds.
 */
#include <gtest/gtest.h>

#include "tests/cli/harness.hpp"

namespace varn::test {

TEST(Version, ShortFlagPrintsProgramAndVersion) {
  Session s;
  const Result r = s.run({"-V"});
  EXPECT_EQ(r.out, "varn 0.4.26\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace varn::test
