// What a forge says of its backups, as `remote info` and a burn's report put it: the forge is the
// `forge-double` program on 127.0.0.1 port 0, with a retention window and without one.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

TEST(ForgeRetention, RemoteInfoAndBurnNameTheForgesWindow) {
  struct Case {
    std::vector<std::string> flags;
    std::string info_line;
    std::string burn_sentence;
  };
  const std::vector<Case> cases = {
      {{"--retention-days", "30"},
       "  retention 30 day(s) — what `varn burn` will print as the operator's backup window\n",
       "FORGE — when a signed purge reaches this forge on a sync and the forge honors it, it "
       "deletes its copy of the bytes; the operator's backups retain the rows naming the object, "
       "its content key among them if it was published, for up to 30 days. A restore replays the "
       "revocation journal, so those rows cannot re-enter a running forge.\n"},
      {{},
       "  retention (none advertised — `varn burn` prints 'unknown retention' for this forge)\n",
       "FORGE — when a signed purge reaches this forge on a sync and the forge honors it, it "
       "deletes its copy of the bytes; UNKNOWN RETENTION: this forge advertises no window, so how "
       "long its operator's backups keep the rows naming the object cannot be known from here.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "no window" : "30 days");
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    const ForgeDoubleProcess forge(forge_double_beside(varn_binary()), s.home() / "forge", c.flags);
    ASSERT_NE(forge.port(), 0) << forge.line();
    const std::string url = forge.repo_url(identity_key_hex(s.work()));
    ASSERT_EQ(s.run({"remote", "add", "origin", url}).status, 0);

    const Result info = s.run({"remote", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(info.out.starts_with("remote 'origin' → " + url + "\n  version   ")) << info.out;
    EXPECT_NE(info.out.find(c.info_line), std::string::npos) << info.out;
    // A forge's reads are its own business, so no reads line is printed for it.
    EXPECT_EQ(info.out.find("  reads "), std::string::npos) << info.out;

    // The file went to the forge, so the burn asks the forge about its backups.
    s.write_file("a.txt", "secret\n");
    ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
    const Result pushed = s.run({"push"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const Result burned = s.run({"burn", "a.txt"});
    EXPECT_EQ(burned.status, 0) << burned.err;
    EXPECT_NE(burned.out.find("  disclosed to 1 host(s) — each bounds the destruction "
                              "differently:\n    " +
                              url + " — " + c.burn_sentence),
              std::string::npos)
        << burned.out;
  }
}

}  // namespace
}  // namespace varn::test
