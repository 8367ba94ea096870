// `log --unpushed` and `status --unpushed` against a forge: its declared heads are read with one
// signed `/ref`, never `/haves`; a forge that answers badly, or is gone, leaves the question
// unanswered instead of listing nothing. The forge is the `forge-double` program on 127.0.0.1
// port 0.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

// The routes a run asked, in order, from the timing lines VARN_NET_TIMING makes it write.
std::vector<std::string> routes_asked(const std::string& err) {
  std::vector<std::string> out;
  const std::regex line("varn-net: #[0-9]+ ([A-Z]+ /[a-z/-]+) -> ");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// alice with one signed change and `origin` set to her repo on a forge double.
struct ForgeRemote {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string url;

  ForgeRemote() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    forge.emplace(
        forge_double_beside(varn_binary()), s.home() / "forge", std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
    EXPECT_NE(forge->port(), 0) << forge->line();
    url = forge->repo_url(identity_key_hex(s.work()));
    EXPECT_EQ(s.run({"remote", "add", "origin", url}).status, 0);
    s.write_file("a.txt", "one\n");
    EXPECT_EQ(s.run({"new", "-m", "first change"}).status, 0);
  }
  Result timed(const std::vector<std::string>& args) {
    s.set_env("VARN_NET_TIMING", "1");
    Result r = s.run(args);
    s.unset_env("VARN_NET_TIMING");
    return r;
  }
};

TEST(ForgeUnpushed, TheForgesHeadsAreReadThroughRefOnly) {
  ForgeRemote f;
  const Result listed = f.timed({"log", "--unpushed"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(routes_asked(listed.err), (std::vector<std::string>{"GET /info", "POST /ref"}));
  EXPECT_NE(listed.out.find("first change"), std::string::npos) << listed.out;

  const Result status = f.timed({"status", "--porcelain", "--unpushed"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(routes_asked(status.err), (std::vector<std::string>{"GET /info", "POST /ref"}));
  EXPECT_TRUE(status.out.ends_with("\nR\torigin\tdeclared\t1\t0\t0\n")) << status.out;

  // Once pushed, the forge's tip reaches every change: nothing is listed.
  const Result pushed = f.s.run({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const Result none = f.timed({"log", "--unpushed"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(routes_asked(none.err), (std::vector<std::string>{"GET /info", "POST /ref"}));
  EXPECT_EQ(none.out, "no changes yet\n");

  // A new change is the one the forge does not hold.
  f.s.write_file("b.txt", "two\n");
  ASSERT_EQ(f.s.run({"new", "-m", "second change"}).status, 0);
  const Result one = f.s.run({"log", "--unpushed"});
  EXPECT_EQ(one.status, 0) << one.err;
  const std::vector<std::string> rows = text_lines(one.out);
  ASSERT_EQ(rows.size(), 2U) << one.out;
  EXPECT_TRUE(rows[0].starts_with("change     version ")) << one.out;
  EXPECT_NE(rows[1].find(" second change "), std::string::npos) << one.out;
}

TEST(ForgeUnpushed, AForgeThatFailsOrIsGoneLeavesTheQuestionOpen) {
  ForgeRemote f;
  ASSERT_EQ(f.forge->next("/ref", "500").status, 200);
  const Result failed = f.s.run({"log", "--unpushed"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(
      failed.err.starts_with("varn: --unpushed: cannot tell what 'origin' holds — it "
                             "answered, and not with a head set this build can read.\n"
                             "  http: "))
      << failed.err;
  EXPECT_NE(failed.err.find(f.url + "/ref"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("500"), std::string::npos) << failed.err;

  f.forge->stop();
  const Result gone = f.s.run({"log", "--unpushed"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_TRUE(
      gone.err.starts_with("varn: --unpushed: cannot tell what 'origin' holds — could "
                           "not reach it, so there is no set to list.\n"))
      << gone.err;
}

}  // namespace
}  // namespace varn::test
