// `varn cherry-pick <selector>` and `varn revert <selector>` as a user runs them: a clean pick
// lands in the working change under its message, a clash stops with its rows and advice, the
// stop backs out with `--abort` or replays with `--continue` once `varn resolve` has answered
// every path, and a pick whose result is already there records nothing at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRevertAdvice =
    "resolve them (`varn resolve <path> <file>`), then `varn revert --continue` REPLAYS the "
    "revert, taking each resolution given at this stop as its path's answer and asking again "
    "about any path changed since — or `varn revert --abort` to back out\n";

// "first" records a.txt; "add b" adds b.txt and rewrites a.txt; "third" rewrites a.txt again,
// so reverting "add b" clashes on a.txt and removes b.txt cleanly.
struct PickRepo {
  Session s;
  std::string first, add_b, third;  // 8 hex digits each

  PickRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    first = finalize({{"a.txt", "one\n"}}, "first");
    add_b = finalize({{"a.txt", "two\n"}, {"b.txt", "b\n"}}, "add b");
    third = finalize({{"a.txt", "three\n"}}, "third");
  }
  std::string finalize(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& message) const {
    for (const auto& [path, content] : files) s.write_file(path, content);
    const Result made = s.run({"new", "-m", message});
    EXPECT_EQ(made.status, 0) << made.err;
    return word_after(made.out, "finalized working change ", 8);
  }
  std::vector<core::OpRecord> ops() const {
    return core::load_op_log(core::StoreLayout::primary(s.work() / ".varn")).value();
  }
  bool stopped() const { return fs::exists(s.work() / ".varn" / "in-progress"); }
  bool has(std::string_view path) const { return fs::exists(s.work() / path); }
  // A resolution file outside the working tree.
  std::string answer(std::string_view content) const {
    const fs::path file = s.home() / "answer.txt";
    s.write_file(file, content);
    return file.string();
  }
};

TEST(Pick, AStopBacksOutWithAbortAndReplaysOnceResolved) {
  PickRepo r;
  const std::string stop_text = "revert " + r.add_b +
                                " (HEAD~1) conflicts with the current line — recorded, nothing "
                                "applied:\n"
                                "  a.txt                    conflict (needs resolution)\n"
                                "  b.txt                    converged\n" +
                                std::string(kRevertAdvice);
  const std::size_t ops_before = r.ops().size();
  expect_ok(r.s.run({"revert", "HEAD~1"}), stop_text);
  EXPECT_TRUE(r.stopped());
  EXPECT_EQ(r.s.read_file("a.txt"), "three\n");  // nothing applied
  EXPECT_TRUE(r.has("b.txt"));
  ASSERT_EQ(r.ops().size(), ops_before + 1);
  EXPECT_EQ(r.ops().back().kind, "revert");
  EXPECT_EQ(r.ops().back().description, "revert " + r.add_b);

  // The conflict's row in porcelain is the one `conflicts` lists.
  const std::vector<std::string> listed = text_lines(r.s.run({"conflicts", "--porcelain"}).out);
  ASSERT_EQ(listed.size(), 1u);

  const std::string still_open =
      "cannot continue `revert HEAD~1`: 1 path(s) still need resolution — `varn conflicts` lists "
      "them, `varn resolve <path> <file>` settles each, and `varn revert --abort` backs the whole "
      "operation out";
  expect_refused(r.s.run({"revert", "--continue"}), refusal(still_open));
  expect_refused(
      r.s.run({"cherry-pick", "--continue"}),
      refusal("no cherry-pick is in progress — what stopped here is `revert HEAD~1`: once `varn "
              "conflicts` is empty, `varn revert --continue` REPLAYS the revert, taking each "
              "resolution given at this stop as its path's answer and asking again about any path "
              "changed since — or `varn revert --abort` to back out"));

  const Result aborted = r.s.run({"revert", "--abort"});
  EXPECT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_TRUE(aborted.out.starts_with(
      "aborted revert HEAD~1 — the view and the working tree are back where it started\n"))
      << aborted.out;
  EXPECT_FALSE(r.stopped());
  expect_ok(r.s.run({"conflicts"}), "no conflicts\n");

  // The stop again, this time in porcelain: the conflict row carries both addresses.
  const Result again = r.s.run({"revert", "HEAD~1", "--porcelain"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, r.s.run({"conflicts", "--porcelain"}).out + "=\tb.txt\t-\t-\n");
  const std::vector<std::string> row = tab_fields(text_lines(again.out).at(0));
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0], "C");
  EXPECT_EQ(row[2].size(), 64u);

  const Result resolved = r.s.run({"resolve", "a.txt", r.answer("settled\n")});
  EXPECT_EQ(resolved.status, 0) << resolved.err;
  const Result replayed = r.s.run({"revert", "--continue"});
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  const std::string minted = word_after(replayed.out, r.add_b + " as ", 8);
  expect_ok(replayed,
            "continued revert HEAD~1 — replayed, taking the resolutions given at its stop as "
            "their paths' answers\n"
            "revert " + r.add_b + " as " + minted + " \"revert: add b\"\n"
            "  a.txt                    converged\n"
            "  b.txt                    converged\n");
  EXPECT_FALSE(r.stopped());
  EXPECT_EQ(r.s.read_file("a.txt"), "settled\n");
  EXPECT_FALSE(r.has("b.txt"));
  EXPECT_EQ(r.ops().back().kind, "continue");
  EXPECT_EQ(r.ops().back().description, "continue revert HEAD~1");
  // The replay landed in the working change, under the revert's message.
  EXPECT_NE(r.s.run({"log"}).out.find("revert: add b"), std::string::npos);
  expect_refused(r.s.run({"revert", "--continue"}),
                 refusal("no operation is in progress — `varn revert --abort` and `--continue` "
                         "act on a revert that stopped on a conflict, and nothing has"));
}

TEST(Pick, RevertRemovesAFileAndCherryPickBringsItBack) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  s.write_file("b.txt", "b\n");
  const Result made = s.run({"new", "-m", "add b\n\nwith a body"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string add_b = word_after(made.out, "finalized working change ", 8);

  const Result reverted = s.run({"revert", "HEAD"});
  const std::string minted = word_after(reverted.out, " as ", 8);
  expect_ok(reverted, "revert " + add_b + " as " + minted +
                          " \"revert: add b\"\n"
                          "  b.txt                    converged\n");
  EXPECT_FALSE(fs::exists(s.work() / "b.txt"));
  EXPECT_EQ(s.read_file("a.txt"), "a\n");
  ASSERT_EQ(s.run({"new", "-m", "drop b"}).status, 0);

  // HEAD is now the revert; the change that added b.txt is one below it.
  expect_ok(s.run({"cherry-pick", "HEAD~1", "--json"}),
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"b.txt\",\"base\":null,"
            "\"incoming\":null}]}\n");
  EXPECT_EQ(s.read_file("b.txt"), "b\n");
  // A cherry-pick keeps the picked description whole, body included.
  const Result shown = s.run({"log"});
  EXPECT_NE(shown.out.find("add b"), std::string::npos) << shown.out;
}

TEST(Pick, NothingToApplyRecordsNothing) {
  PickRepo r;
  // The stat cache may be refreshed by the look at the working tree; nothing else may change.
  const auto recorded = [&r] {
    auto files = store_file_bytes(r.s.work());
    files.erase(".varn/stat-cache");
    return files;
  };
  const auto before = recorded();
  expect_ok(r.s.run({"cherry-pick", "HEAD"}),
            "cherry-pick " + r.third + " (HEAD): nothing to apply\n");
  // The machine rows still judge each path the change touched.
  expect_ok(r.s.run({"cherry-pick", "HEAD", "--porcelain"}), "=\ta.txt\t-\t-\n");
  EXPECT_EQ(recorded(), before);
  EXPECT_FALSE(r.stopped());

  expect_refused(r.s.run({"revert"}), refusal("usage: varn revert <selector>"));
  expect_refused(r.s.run({"cherry-pick"}), refusal("usage: varn cherry-pick <selector>"));
}

// Edits the pick captured before it ran are part of every way back: after a pick that applied
// nothing, they are a logged view (so an `undo` that prunes them can be restored); after a stop,
// `--abort` keeps them on disk.
TEST(Pick, EditsTakenInBeforeThePickSurviveTheWayBack) {
  {
    PickRepo r;
    r.s.write_file("c.txt", "mine\n");
    expect_ok(r.s.run({"cherry-pick", "HEAD"}),
              "cherry-pick " + r.third + " (HEAD): nothing to apply\n");
    const core::OpRecord snapshot = r.ops().back();
    EXPECT_EQ(snapshot.description, "snapshot working tree before cherry-pick");
    ASSERT_EQ(r.s.run({"undo"}).status, 0);
    ASSERT_EQ(r.s.run({"op", "restore", std::to_string(snapshot.number)}).status, 0);
    EXPECT_EQ(r.s.read_file("c.txt"), "mine\n");
  }
  {
    PickRepo r;
    r.s.write_file("c.txt", "mine\n");
    ASSERT_EQ(r.s.run({"revert", "HEAD~1"}).status, 0);
    ASSERT_TRUE(r.stopped());
    ASSERT_EQ(r.s.run({"revert", "--abort"}).status, 0);
    EXPECT_FALSE(r.stopped());
    EXPECT_EQ(r.s.read_file("c.txt"), "mine\n");
    EXPECT_EQ(r.s.read_file("a.txt"), "three\n");
  }
}

}  // namespace
}  // namespace varn::test
