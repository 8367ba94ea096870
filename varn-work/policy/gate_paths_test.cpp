/*
 * Pins the order and the text form of the paths that gates receive.
 */
#include "varn-work/policy/gate_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::work {
namespace {

using Texts = std::vector<std::string>;

TEST(GatePaths, TouchedPathsBecomeSlashTextInTheirOrder) {
  const Texts paths{"dir\\sub\\file.txt", "b", std::string("bad\xff", 4), "a/ok"};
  // The lone byte 0xFF becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(touched_path_texts(paths), (Texts{"dir/sub/file.txt", "b", "bad\xef\xbf\xbd", "a/ok"}));
  EXPECT_TRUE(touched_path_texts({}).empty());
}

TEST(GatePaths, AMoveNamesItsSourceToo) {
  PathChange added;
  added.path = "new";
  added.delta_class = DeltaClass::kAdded;
  PathChange moved;
  moved.path = "to";
  moved.old_path = "from";
  moved.delta_class = DeltaClass::kRenamed;
  // The added row has no source, so two rows give three paths.
  EXPECT_EQ(gate_scratch_files(std::vector{added, moved}), (Texts{"new", "to", "from"}));
}

}  // namespace
}  // namespace varn::work
