// `varn absorb` as a user runs it: each hunk of the working change folds into the ancestor that
// last touched its lines, the changes between are re-anchored, and what no ancestor can take
// stays in the working change with its reason; the refusals; the texts it will not rewrite.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The description of the newest operation `varn op log` lists, without its heads.
std::string absorb_last_op(const Session& s) {
  const std::string log = s.run({"op", "log"}).out;
  const std::string first = log.substr(0, log.find('\n'));
  return first.substr(0, first.find("  heads {"));
}

const std::string kAbsorbNothingText =
    "absorb: no hunk had a clear ancestor to fold into — the working change is unchanged\n";
const std::string kAbsorbNovel = " — no ancestor owns these lines (new file or novel lines)\n";

// "base" records a.txt, "second" b.txt, "third" c.txt; a clean tree stands on "third".
struct AbsorbRepo {
  Session s;
  std::map<std::string, LoggedVersion> logged;

  AbsorbRepo() {
    init_three_change_line(s);
    logged = logged_versions(s);
    EXPECT_EQ(logged.size(), 3u);
  }
};

TEST(Absorb, AHunkFoldsIntoTheGrandparentThatWroteItsLine) {
  AbsorbRepo r;
  r.s.write_file("b.txt", "B\n");
  expect_ok(r.s.run({"absorb"}),
            "absorbed 1 hunk(s) into their nearest ancestor:\n  b.txt -> " +
                change_handle(r.logged["second"].change) +
                "\n  re-anchored 1 intervening change(s)\n");
  EXPECT_TRUE(absorb_last_op(r.s).ends_with("absorb 1 hunk(s) into 1 ancestor(s) (1 re-anchored)"))
      << absorb_last_op(r.s);
  // The ancestor holds the line and the parent carried onto it still holds its own file; the
  // working change has nothing left, and the disk is untouched.
  expect_ok(r.s.run({"cat", "b.txt", "HEAD~1"}), "B\n");
  expect_ok(r.s.run({"cat", "b.txt", "HEAD"}), "B\n");
  expect_ok(r.s.run({"cat", "c.txt", "HEAD"}), "c.txt\n");
  expect_ok(r.s.run({"cat", "a.txt", "HEAD~2"}), "a.txt\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "B\n");
  const std::map<std::string, LoggedVersion> after = logged_versions(r.s);
  EXPECT_EQ(after.at("second").change, r.logged["second"].change);
  EXPECT_NE(after.at("second").version, r.logged["second"].version);
  EXPECT_EQ(after.at("base").version, r.logged["base"].version);

  // `undo` walks it back whole.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  expect_ok(r.s.run({"cat", "b.txt", "HEAD~1"}), "b.txt\n");
  EXPECT_EQ(logged_versions(r.s).at("second").version, r.logged["second"].version);

  // The same absorb in rows: the receiving ancestor, then the change carried onto it, then the
  // hunk named by the ancestor's version before the fold.
  const Result rows = r.s.run({"absorb", "--porcelain"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  const std::vector<std::string> lines = text_lines(rows.out);
  ASSERT_EQ(lines.size(), 3u) << rows.out;
  const std::vector<std::string> received = tab_fields(lines[0]);
  const std::vector<std::string> carried = tab_fields(lines[1]);
  ASSERT_EQ(received.size(), 5u);
  ASSERT_EQ(carried.size(), 5u);
  EXPECT_EQ(received[0], "R");
  EXPECT_EQ(received[1], r.logged["second"].version);
  EXPECT_EQ(received[3], r.logged["second"].change);
  EXPECT_EQ(received[4], "-");
  EXPECT_EQ(carried[1], r.logged["third"].version);
  EXPECT_EQ(carried[3], r.logged["third"].change);
  EXPECT_EQ(carried[4], "carried");
  EXPECT_EQ(lines[2], "A\t" + r.logged["second"].version + "\t-\tb.txt");

  // Each run seals the ancestor's new text afresh, so the versions it mints are new each time.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  const Result json = r.s.run({"absorb", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string to_received = word_after(json.out, "\"to\":\"", 64);
  const std::string to_carried =
      word_after(json.out.substr(json.out.find("\"carried\":false")), "\"to\":\"", 64);
  EXPECT_EQ(json.out,
            "{\"contract\":14,\"reanchored\":[{\"from\":\"" + received[1] + "\",\"to\":\"" +
                to_received + "\",\"change\":\"" + received[3] +
                "\",\"carried\":false},{\"from\":\"" + carried[1] + "\",\"to\":\"" +
                to_carried + "\",\"change\":\"" + carried[3] +
                "\",\"carried\":true}],\"conflicts\":[],\"absorbed\":[{\"into\":\"" +
                received[1] + "\",\"path\":\"b.txt\"}],\"stayed\":[]}\n");
  expect_ok(r.s.run({"cat", "b.txt", "HEAD~1"}), "B\n");
}

TEST(Absorb, HunksOfOneFileGoToTheirOwnAncestorsAndNovelLinesStay) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("f.txt", "one\ntwo\nthree\nfour\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  s.write_file("f.txt", "one\ntwo\nthree\nFOUR\n");
  ASSERT_EQ(s.run({"new", "-m", "top"}).status, 0);
  const std::map<std::string, LoggedVersion> logged = logged_versions(s);
  s.write_file("f.txt", "ONE\ntwo\nthree\nFOUR!\n");
  s.write_file("new.txt", "n\n");
  expect_ok(s.run({"absorb"}),
            "absorbed 2 hunk(s) into their nearest ancestor:\n  f.txt -> " +
                change_handle(logged.at("base").change) + "\n  f.txt -> " +
                change_handle(logged.at("top").change) + "\n1 hunk(s) stayed in the "
                "working change:\n  new.txt" + kAbsorbNovel);
  expect_ok(s.run({"cat", "f.txt", "HEAD~1"}), "ONE\ntwo\nthree\nfour\n");
  expect_ok(s.run({"cat", "f.txt", "HEAD"}), "ONE\ntwo\nthree\nFOUR!\n");
  EXPECT_TRUE(absorb_last_op(s).ends_with("absorb 2 hunk(s) into 2 ancestor(s) (0 re-anchored)"));
  // What stayed is still the working change's.
  const Result status = s.run({"status"});
  EXPECT_NE(status.out.find("+  new.txt"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("f.txt"), std::string::npos) << status.out;
}

TEST(Absorb, WhatNoAncestorCanTakeStaysWithItsReason) {
  // Each working change is absorbed in a repository of its own; nothing is rewritten.
  struct Case {
    const char* name;
    std::map<std::string, std::string> recorded;  // the files of the one finalized change
    std::map<std::string, std::string> edited;    // then written for the working change
    std::string text;                             // after the nothing-absorbed line
    std::string rows;
  };
  const std::string esc = "ev\x1b[2Jil.txt";
  const std::vector<Case> cases = {
      {"a new file", {{"a.txt", "a\n"}}, {{"n.txt", "n\n"}},
       "1 hunk(s) stayed in the working change:\n  n.txt" + kAbsorbNovel,
       "S\tno-ancestor\t-\tn.txt\n"},
      {"a sealed path, however many hunks",
       {{".varnattributes", "later.txt embargoed=1900000000\n"}, {"later.txt", "a\nb\nc\nd\n"}},
       {{"later.txt", "A\nb\nc\nD\n"}},
       "1 hunk(s) stayed in the working change:\n  later.txt — the owning ancestor is sealed to "
       "you — no key to read it\n",
       "S\tsealed\t-\tlater.txt\n"},
      {"a name that could repaint the terminal", {{"a.txt", "a\n"}}, {{esc, "x\n"}},
       "1 hunk(s) stayed in the working change:\n  ev\u241b[2Jil.txt" + kAbsorbNovel,
       "S\tno-ancestor\tunprintable\t-\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    for (const auto& [path, text] : c.recorded) s.write_file(path, text);
    ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
    for (const auto& [path, text] : c.edited) s.write_file(path, text);
    // The finalized change, as `log` lists it first.
    const std::string before = text_lines(s.run({"log", "--porcelain"}).out).at(0);
    expect_ok(s.run({"absorb", "--porcelain"}), c.rows);
    EXPECT_EQ(absorb_last_op(s).substr(8), "absorb      absorb: no hunk had a clear ancestor");
    expect_ok(s.run({"absorb"}), kAbsorbNothingText + c.text);
    EXPECT_EQ(text_lines(s.run({"log", "--porcelain"}).out).at(0), before);
  }
}

TEST(Absorb, RefusesWhenThereIsNothingToFold) {
  AbsorbRepo r;
  // A clean tree over the last change: the working change is there, with nothing in it.
  auto before = store_file_bytes(r.s.work());
  expect_refused(r.s.run({"absorb"}), refusal("the working change is empty — nothing to absorb"));
  EXPECT_TRUE(store_file_bytes(r.s.work()) == before);

  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  before = store_file_bytes(r.s.work());
  expect_refused(r.s.run({"absorb"}), refusal("the working change is empty — nothing to absorb"));
  EXPECT_TRUE(store_file_bytes(r.s.work()) == before);

  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  expect_refused(s.run({"absorb"}), refusal("the working change has no parent to absorb into"));
}

// Texts the line model would change, and texts too large to match, are never cut: the path stays
// whole while the other paths are absorbed, and no ancestor's bytes of it change.
TEST(Absorb, TextsItCannotCarryStayWhole) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const auto [older, newer] = unmatchable_texts();
  s.write_file("crlf.txt", "x\r\ny\r\n");
  s.write_file("b.txt", "b\n");
  s.write_file("big.txt", older);
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  s.write_file("big.txt", newer);
  ASSERT_EQ(s.run({"new", "-m", "top"}).status, 0);
  const std::string base_letters = change_handle(logged_versions(s).at("base").change);

  s.write_file("crlf.txt", "x\r\nY\r\n");
  s.write_file("b.txt", "B\n");
  s.write_file("big.txt", "changed\n" + newer.substr(newer.find('\n') + 1));
  expect_ok(s.run({"absorb"}),
            "absorbed 1 hunk(s) into their nearest ancestor:\n  b.txt -> " + base_letters +
                "\n  re-anchored 1 intervening change(s)\n2 hunk(s) stayed in the working "
                "change:\n  big.txt" + kAbsorbNovel + "  crlf.txt" + kAbsorbNovel);
  expect_ok(s.run({"cat", "b.txt", "HEAD~1"}), "B\n");
  expect_ok(s.run({"cat", "crlf.txt", "HEAD~1"}), "x\r\ny\r\n");
  expect_ok(s.run({"cat", "crlf.txt", "HEAD"}), "x\r\ny\r\n");
  expect_ok(s.run({"cat", "big.txt", "HEAD"}), newer);
  EXPECT_EQ(s.read_file("crlf.txt"), "x\r\nY\r\n");
}

}  // namespace
}  // namespace varn::test
