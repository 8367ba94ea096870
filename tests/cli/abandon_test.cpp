// `varn abandon` as a user runs it: one version of a divergent change dropped, the refusals of a
// change that is not divergent and of the dock's only live head, and a fork head dropped, brought
// back by `undo` and dropped again.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

constexpr std::string_view kAbandonClosingLine =
    "  nothing was deleted; `varn undo` brings it back (see `varn op log`)\n";
constexpr std::string_view kAbandonOnlyHead =
    "that is the dock's only live head — abandoning it would leave the dock with no live line; "
    "nothing to fork-drop";
constexpr std::string_view kAbandonNotDivergent =
    "that change is not divergent — nothing to abandon (it keeps its single version)";

// The start of a `varn op log` line of an abandon whose number has two digits or fewer.
std::string abandon_op_line(int number, std::string_view description) {
  std::string line = "op " + std::to_string(number);
  line.append(8 - line.size(), ' ');
  return line + "abandon     " + std::string(description) + "  heads {";
}

// A line of three finalized changes: "base" records a.txt, "second" b.txt, "third" c.txt.
struct AbandonRepo {
  Session s;
  AbandonRepo() {
    init_three_change_line(s);
  }
  // Folds an edit of a.txt into "third"; the new version's 8 hex digits.
  std::string squash_edit(std::string_view text) const {
    s.write_file("a.txt", text);
    const Result folded = s.run({"squash"});
    EXPECT_EQ(folded.status, 0) << folded.err;
    return word_after(folded.out, "into ", 8);
  }
  std::string op_log() const { return s.run({"op", "log"}).out; }
  std::string heads() const { return s.run({"heads"}).out; }
};

// The 32 raw bytes of the entry of the `heads` file whose id starts with `hex8`.
std::string abandon_head_entry(const std::string& heads_file, const std::string& hex8) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (std::size_t at = 0; at + 32 <= heads_file.size(); at += 32) {
    std::string hex;
    for (std::size_t i = at; i < at + 4; ++i) {
      const auto byte = static_cast<unsigned char>(heads_file[i]);
      hex += digits[byte >> 4];
      hex += digits[byte & 0xf];
    }
    if (hex == hex8) return heads_file.substr(at, 32);
  }
  ADD_FAILURE() << "no head " << hex8;
  return {};
}

TEST(Abandon, DropsOneVersionOfADivergentChange) {
  AbandonRepo r;
  const std::string first = r.squash_edit("X\n");
  const std::string first_entry = abandon_head_entry(r.s.read_file(".varn/heads"), first);
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  const std::string second = r.squash_edit("Y\n");
  ASSERT_NE(first, second);
  // `undo` takes the first fold's version out of the view while the graph keeps it; a view whose
  // heads hold both folds (what converging two lines leaves) is written here directly.
  r.s.write_file(".varn/heads", r.s.read_file(".varn/heads") + first_entry);
  const std::string log = r.s.run({"log"}).out;
  EXPECT_NE(log.find("!  " + first), std::string::npos) << log;
  EXPECT_NE(log.find("!  " + second), std::string::npos) << log;

  expect_ok(r.s.run({"abandon", first}),
            "abandoned version " + first +
                " — its change id keeps the remaining live version(s)\n" +
                std::string(kAbandonClosingLine));
  EXPECT_EQ(r.op_log().rfind(abandon_op_line(10, "abandon version " + first), 0), 0u)
      << r.op_log();
  // The working copy stood on the other version and stays.
  EXPECT_EQ(r.s.read_file("a.txt"), "Y\n");
  EXPECT_EQ(r.s.run({"log"}).out.find(first), std::string::npos);

  // One live version is left, and a change that never diverged has one too.
  for (const std::string& selector : {second, std::string("HEAD~1")}) {
    SCOPED_TRACE(selector);
    const auto before = store_file_bytes(r.s.work());
    expect_refused(r.s.run({"abandon", selector}), refusal(kAbandonNotDivergent));
    EXPECT_EQ(store_file_bytes(r.s.work()), before);
  }
}

// A squash keeps the version it supersedes among the heads: that head carries no live line, so
// the fold's own head is still the only one.
TEST(Abandon, RefusesTheOnlyLiveHead) {
  AbandonRepo r;
  expect_refused(r.s.run({"abandon", "--head", "HEAD"}), refusal(kAbandonOnlyHead));
  r.squash_edit("X\n");
  EXPECT_EQ(r.heads().rfind("1 head — and 1 superseded version listed below", 0), 0u)
      << r.heads();
  const auto before = store_file_bytes(r.s.work());
  expect_refused(r.s.run({"abandon", "--head", "HEAD"}), refusal(kAbandonOnlyHead));
  expect_refused(r.s.run({"abandon", "--head", "HEAD", "--force"}), refusal(kAbandonOnlyHead));
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(Abandon, DropsAForkHeadUndoBringsItBackAndItDropsAgain) {
  AbandonRepo r;
  const Result copied = r.s.run({"duplicate", "HEAD", "--after", "HEAD~2"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const std::string copy = word_after(copied.out, " as ", 8);
  ASSERT_NE(r.heads().find("H " + copy), std::string::npos) << r.heads();

  const std::string dropped = "abandoned fork head " + copy +
                              " — the dock keeps its other live line(s)\n" +
                              std::string(kAbandonClosingLine);
  expect_ok(r.s.run({"abandon", "--head", copy}), dropped);
  EXPECT_EQ(r.op_log().rfind(abandon_op_line(6, "abandon fork head " + copy), 0), 0u)
      << r.op_log();
  EXPECT_EQ(r.heads().find(copy), std::string::npos) << r.heads();
  EXPECT_EQ(r.s.read_file("c.txt"), "c.txt\n");

  const Result undone = r.s.run({"undo"});
  ASSERT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(undone.out.rfind("undid op 6 (abandon) — now at op 5, head ", 0), 0u) << undone.out;
  EXPECT_NE(r.heads().find("H " + copy), std::string::npos) << r.heads();

  expect_ok(r.s.run({"abandon", "--head", copy}), dropped);
  EXPECT_EQ(r.op_log().rfind(abandon_op_line(8, "abandon fork head " + copy), 0), 0u)
      << r.op_log();
  // Once dropped, the head is no live version a selector reaches.
  expect_refused(r.s.run({"abandon", "--head", copy}),
                 refusal("no live version matching '" + copy + "'"));
}

}  // namespace
}  // namespace varn::test
