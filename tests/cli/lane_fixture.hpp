#pragma once
// The primary the lane tests spawn from: a keyed repository of alice with a finalized change
// holding an internal file (a.txt) and a restricted one (secret.txt), run by the session
// "agent-1". Lanes land in "work-lanes" beside it unless `--at` says otherwise.

#include <filesystem>

#include "tests/cli/harness.hpp"

namespace varn::test {

struct LanePrimary {
  Session s;
  std::filesystem::path lanes;
  LanePrimary() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file(".varnattributes", "secret.txt restricted=alice\n");
    s.write_file("secret.txt", "classified\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    lanes = std::filesystem::canonical(s.work()).parent_path() / "work-lanes";
  }
};

}  // namespace varn::test
