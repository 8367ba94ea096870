// Rolling history up by author as a user does: two signed changes by alice, read with each of
// shortlog's switches, narrowed by a selector and a path, renamed through the local mailmap.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

const std::string kShortlogWorkingNote =
    "(the working change is not counted — it is unfinalized, so it has no author yet)\n";

// A repository with two finalized changes by alice; the second adds c.txt. The working change is
// fresh, nothing recorded in it.
struct ShortlogRepo {
  Session s;
  ShortlogRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    EXPECT_EQ(s.run({"new", "-m", "first subject\n\nwith a body"}).status, 0);
    s.write_file("a.txt", "two\n");
    s.write_file("c.txt", "added\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
  }
};

TEST(Shortlog, CountsSubjectsAndKeysOfTwoSignedChanges) {
  ShortlogRepo h;
  const std::string subjects = "alice (2):\n      second\n      first subject\n";
  const std::string total = "2 change(s) by 1 author(s)\n";
  expect_ok(h.s.run({"shortlog", "-s"}), "     2  alice\n" + total + kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog"}), subjects + total + kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog", "-n"}), subjects + total + kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog", "--summary", "--numbered"}),
            "     2  alice\n" + total + kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog", "--group", "key"}), subjects + total + kShortlogWorkingNote);

  const Result keyed = h.s.run({"shortlog", "-e"});
  EXPECT_EQ(keyed.status, 0);
  EXPECT_EQ(keyed.err, "");
  // The key is the one part not known in advance.
  ASSERT_EQ(keyed.out.rfind("alice <", 0), 0u) << keyed.out;
  const std::string key = keyed.out.substr(7, 64);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(keyed.out, "alice <" + key + "> (2):\n      second\n      first subject\n" + total +
                           kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog", "--keys", "-s", "--group", "key"}),
            "     2  alice <" + key + ">\n" + total + kShortlogWorkingNote);

  // The mailmap renames the author for display; grouping by key turns it off.
  h.s.write_file(".varn/mailmap", key + " = Alice Smith\n");
  expect_ok(h.s.run({"shortlog", "-s"}), "     2  Alice Smith\n" + total + kShortlogWorkingNote);
  expect_ok(h.s.run({"shortlog", "-s", "--group", "key"}),
            "     2  alice\n" + total + kShortlogWorkingNote);
}

TEST(Shortlog, NarrowsLikeLogAndNeverCountsTheWorkingChange) {
  ShortlogRepo h;
  const std::string one = "     1  alice\n1 change(s) by 1 author(s)\n";
  // A selector keeps its ancestry and drops the footer, which it does not name.
  expect_ok(h.s.run({"shortlog", "-s", "HEAD~1"}), one);
  // With -n a switch here, the word after it is the selector.
  expect_ok(h.s.run({"shortlog", "-n", "HEAD~1"}), "alice (1):\n      first subject\n" +
                                                       std::string("1 change(s) by 1 author(s)\n"));
  // --path is read from where the user stands; only the second change holds c.txt, and the
  // working tree still does, so the footer stays.
  h.s.make_dir("sub");
  const Result sub = h.s.run({"shortlog", "-s", "--path", "../c.txt"}, {}, "sub");
  EXPECT_EQ(sub.out, one + kShortlogWorkingNote);
  EXPECT_EQ(sub.status, 0);

  Session fresh;
  ASSERT_EQ(fresh.run({"init", "--identity", "alice"}).status, 0);
  fresh.write_file("a.txt", "unrecorded\n");
  expect_ok(fresh.run({"shortlog"}),
            "no finalized changes to attribute yet\n" + kShortlogWorkingNote);
}

// On a fork the recorded working change sits in its head's section, yet it is unsigned and is
// still not counted.
TEST(Shortlog, AForkedListingDoesNotCountTheRecordedWorkingChange) {
  ShortlogRepo h;
  const Result rows = h.s.run({"log", "--porcelain"});
  const std::size_t c1_row = rows.out.rfind("*\t");
  ASSERT_NE(c1_row, std::string::npos) << rows.out;
  h.s.pin_tip(rows.out.substr(c1_row + 2, 64));
  h.s.write_file("b.txt", "side\n");
  ASSERT_EQ(h.s.run({"new", "-m", "third"}).status, 0);
  std::filesystem::remove(h.s.work() / ".varn" / "tip");
  h.s.write_file("w.txt", "in progress\n");
  ASSERT_EQ(h.s.run({"describe", "-m", "wip"}).status, 0);
  expect_ok(h.s.run({"shortlog", "-s"}),
            "     3  alice\n3 change(s) by 1 author(s)\n" + kShortlogWorkingNote);
}

TEST(Shortlog, RefusesAnUnknownGroupingFieldEvenOutsideARepository) {
  Session s;
  expect_refused(s.run({"shortlog", "--group", "foo"}),
                 refusal("varn shortlog: no grouping field 'foo' — available: author, key"));
  ShortlogRepo h;
  expect_refused(h.s.run({"shortlog", "-s", "--group", "Author"}),
                 refusal("varn shortlog: no grouping field 'Author' — available: author, key"));
}

}  // namespace
}  // namespace varn::test
