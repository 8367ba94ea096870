// `varn move` as a user runs it: `--onto` re-anchors a change (or with `--branch` its whole line)
// on a new parent and the disk follows; `--before` swaps a change with its parent; the pairs both
// forms report in the machine shapes; the refusals; a clash that stops the move, with the way out
// through `--abort` or `resolve` and `--continue`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A line "base" (a.txt, b.txt) → "second" (edits a.txt) → "third" (adds c.txt), and a fork off
// "base" whose single change edits the paths it is given. A clean tree stands on "third".
struct MoveRepo : RecordedLine {
  explicit MoveRepo(const std::map<std::string, std::string>& fork_edits = {{"f.txt", "f\n"}}) {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file("b.txt", "b\n");
    commit("base");
    s.write_file("a.txt", "second\n");
    commit("second");
    s.write_file("c.txt", "c\n");
    commit("third");
    read_versions();
    // The fork: the disk back to "base", then its own edits.
    s.pin_tip(version.at("base"));
    s.write_file("a.txt", "a\n");
    fs::remove(s.work() / "c.txt");
    for (const auto& [path, content] : fork_edits) s.write_file(path, content);
    commit("fork");
    read_versions();
    // Back on "third", clean.
    s.pin_tip(version.at("third"));
    for (const auto& [path, content] : fork_edits) fs::remove(s.work() / path);
    s.write_file("a.txt", "second\n");
    s.write_file("b.txt", "b\n");
    s.write_file("c.txt", "c\n");
  }
  void commit(const std::string& subject) {
    const Result made = s.run({"new", "-m", subject});
    EXPECT_EQ(made.status, 0) << made.err;
  }
};

const std::string kTwoDestinations =
    "varn move takes ONE destination: --onto <selector> re-anchors the line on a new parent, "
    "--before <selector> reorders it within its own line";
const std::string kBeforeWithBranch =
    "varn move --branch widens what --onto moves — the whole line back to its fork point with "
    "the new parent. A reorder stays inside one line, so --before takes no --branch";

TEST(Move, ArgumentErrorsComeBeforeTheRepositoryIsOpened) {
  Session s;  // no repository
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"move", "x", "--onto", "y", "--before", "z"}, kTwoDestinations},
      {{"move", "x", "--before", "y", "--branch"}, kBeforeWithBranch},
      {{"move", "--onto", "y"},
       "usage: varn move <selector> --onto <selector> [--branch]\n"
       "   or: varn move <selector> --before <selector>"},
  };
  for (const auto& c : cases) expect_refused(s.run(c.args), refusal(c.message));
  // A well-formed move does reach for the repository.
  const Result opened = s.run({"move", "x", "--onto", "y"});
  EXPECT_NE(opened.status, 0);
  EXPECT_NE(opened.err.find("not a varn repo"), std::string::npos) << opened.err;
}

TEST(Move, NeedsADestinationInsideARepository) {
  MoveRepo r;
  expect_refused(r.s.run({"move", "HEAD"}),
                 refusal("varn move needs a destination: --onto <selector> (a new parent) or "
                         "--before <selector> (reorder with the adjacent change)"));
}

TEST(Move, OntoReAnchorsTheLineAndTheDiskFollows) {
  MoveRepo r;
  // "second" and its descendant "third" go onto "fork".
  const Result moved = r.s.run({"move", "HEAD~1", "--onto", r.hex8("fork")});
  ASSERT_EQ(moved.status, 0) << moved.err;
  const std::string minted = word_after(moved.out, "moved ", 8);
  EXPECT_EQ(moved.out, "moved " + minted + " onto " + r.hex8("fork") +
                           "\n  re-anchored 1 descendant(s) onto it\n");
  const std::string log = r.op_log();
  EXPECT_TRUE(log.starts_with("op 6    move        move " + r.hex8("second") + " onto " +
                              r.hex8("fork") + " (1 descendant(s) re-anchored)  heads {"))
      << log;
  // The disk shows the moved line over the fork.
  EXPECT_EQ(r.s.read_file("f.txt"), "f\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "second\n");
  EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
  expect_ok(r.s.run({"cat", "f.txt", "HEAD"}), "f\n");
  // Both keep their change ids.
  const std::map<std::string, std::string> before = r.version;
  r.read_versions();
  for (const std::string subject : {"second", "third"}) {
    EXPECT_NE(r.version.at(subject), before.at(subject)) << subject;
  }
  EXPECT_TRUE(r.version.at("second").starts_with(minted));

  // A change with no live descendant: no carried count.
  MoveRepo fresh;
  const Result alone = fresh.s.run({"move", "HEAD", "--onto", fresh.hex8("base")});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out,
            "moved " + word_after(alone.out, "moved ", 8) + " onto " + fresh.hex8("base") + "\n");
  EXPECT_EQ(fresh.s.read_file("a.txt"), "a\n");
  EXPECT_EQ(fresh.s.read_file("c.txt"), "c\n");
}

TEST(Move, BeforeSwapsAChangeWithItsParent) {
  MoveRepo r;
  const Result swapped = r.s.run({"move", "HEAD", "--before", "HEAD~1"});
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  const std::string moved = word_after(swapped.out, "reordered ", 8);
  const std::string parent = word_after(swapped.out, " before ", 8);
  EXPECT_EQ(swapped.out, "reordered " + moved + " before " + parent +
                             "\n  both keep their change ids — each is a superseding version, "
                             "nothing was deleted\n");
  const std::map<std::string, std::string> changes = r.change;
  r.read_versions();
  EXPECT_EQ(r.change, changes);
  EXPECT_TRUE(r.version.at("third").starts_with(moved));
  EXPECT_TRUE(r.version.at("second").starts_with(parent));
  // "second" now stands on "third".
  const Result listed = r.s.run({"log", "--porcelain"});
  for (const std::string& line : text_lines(listed.out)) {
    const std::vector<std::string> f = tab_fields(line);
    if (f.size() > 8 && f[1] == r.version.at("second")) {
      EXPECT_EQ(f[8], r.version.at("third"));
    }
    if (f.size() > 8 && f[1] == r.version.at("third")) {
      EXPECT_EQ(f[8], r.version.at("base"));
    }
  }
  EXPECT_EQ(r.s.read_file("a.txt"), "second\n");
  expect_ok(r.s.run({"cat", "a.txt", "HEAD~1"}), "a\n");
}

TEST(Move, RefusalsLeaveTheStoreAsItWas) {
  MoveRepo r;
  // The fixture pins the tip by hand, which leaves the heads file as the fork's commit wrote it;
  // a first capture lists the heads afresh. Every refusal after it must write nothing.
  ASSERT_NE(r.s.run({"move", "HEAD", "--onto", "HEAD"}).status, 0);
  const auto before = store_file_bytes(r.s.work());
  const std::string log = r.op_log();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"move", "HEAD", "--onto", "HEAD"},
       "cannot move a change onto itself — `--onto` names the NEW parent"},
      {{"move", "HEAD", "--onto", "HEAD~1"},
       "that change already parents on " + r.hex8("second") + " — nothing to move"},
      {{"move", "HEAD~1", "--onto", "HEAD"},
       "cannot move onto " + r.hex8("third") +
           " — it is a descendant of the change being moved, so it travels with it; name a parent "
           "outside the moved line"},
      {{"move", "HEAD", "--before", "HEAD~2"},
       "move --before " + r.hex8("base") +
           ": v1 reorders an ADJACENT pair, and this change's own parent is " + r.hex8("second") +
           " — name that one, or move the line with `--onto <selector>`"},
      {{"move", "HEAD~2", "--before", "HEAD~2"},
       r.hex8("base") + " has no parent — it is already first on its line"},
      {{"move", "HEAD~1", "--before", "HEAD~2"},
       "cannot reorder past " + r.hex8("base") + ": it has another child (" + r.hex8("fork") +
           ") that would be left on the version this rewrites, making " + r.hex8("base") +
           " divergent (!). Move that line first (`varn move " + r.hex8("fork") +
           " --onto <selector>`)"},
  };
  for (const auto& c : cases) expect_refused(r.s.run(c.args), refusal(c.message));
  const auto after = store_file_bytes(r.s.work());
  for (const auto& [name, bytes] : after) {
    EXPECT_TRUE(before.contains(name) && before.at(name) == bytes) << name;
  }
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(r.op_log(), log);
}

TEST(Move, AClashStopsTheMoveForAbort) {
  MoveRepo r(std::map<std::string, std::string>{{"a.txt", "fork\n"}});
  const std::string advice =
      "resolve them (`varn resolve <path> <file>`), then `varn move --continue` CLOSES the stop "
      "without performing the move — each resolution is signed as it is made and is all that "
      "lands — or `varn move --abort` to back out\n";
  r.s.write_file("n.txt", "n\n");
  expect_ok(r.s.run({"move", "HEAD~1", "--onto", r.hex8("fork")}),
            "move stopped — 1 path(s) clash with " + r.hex8("fork") + ":\n  a.txt\n" + advice);
  EXPECT_TRUE(r.stopped());
  const Result listed = r.s.run({"conflicts"});
  EXPECT_TRUE(listed.out.starts_with("move in progress — ")) << listed.out;
  EXPECT_NE(listed.out.find("conflict at a.txt\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("base"), std::string::npos) << listed.out;

  const Result aborted = r.s.run({"move", "--abort"});
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_TRUE(aborted.out.starts_with(
      "aborted move — the view and the working tree are back where it started\n"))
      << aborted.out;
  EXPECT_FALSE(r.stopped());
  EXPECT_EQ(r.s.read_file("n.txt"), "n\n");
  EXPECT_EQ(r.s.run({"conflicts"}).out.find("conflict at"), std::string::npos);
  expect_ok(r.s.run({"cat", "a.txt", "HEAD~1"}), "second\n");
}

TEST(Move, BranchMovesTheLineBackToItsForkPoint) {
  MoveRepo r({{"a.txt", "fork\n"}, {"c.txt", "fork c\n"}});
  const Result stopped = r.s.run({"move", "HEAD", "--onto", r.hex8("fork"), "--branch"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(stopped.out.starts_with("move stopped — 2 path(s) clash with " + r.hex8("fork") +
                                      ":\n  a.txt\n  c.txt\n"))
      << stopped.out;
  EXPECT_TRUE(r.stopped());
  const Result rows = r.s.run({"move", "--abort"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  EXPECT_FALSE(r.stopped());
}

TEST(Move, AReorderClashStopsAsAMove) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  for (const std::string subject : {"base", "second", "third"}) {
    s.write_file("a.txt", subject + "\n");
    ASSERT_EQ(s.run({"new", "-m", subject}).status, 0);
  }
  expect_ok(s.run({"move", "HEAD", "--before", "HEAD~1"}),
            "reorder stopped — 1 path(s) are touched by both changes:\n  a.txt\n"
            "resolve them (`varn resolve <path> <file>`), then `varn move --continue` CLOSES the "
            "stop without performing the move — each resolution is signed as it is made and is "
            "all that lands — or `varn move --abort` to back out\n");
  EXPECT_TRUE(fs::exists(s.work() / ".varn" / "in-progress"));
  const Result aborted = s.run({"move", "--abort"});
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_FALSE(fs::exists(s.work() / ".varn" / "in-progress"));
  EXPECT_EQ(s.read_file("a.txt"), "third\n");
  // In porcelain the stop is its C rows alone.
  expect_ok(s.run({"move", "HEAD", "--before", "HEAD~1", "--porcelain"}), "C\t-\ta.txt\n");
}

// The content address `diff --porcelain` gives `path` in `to`, compared with `from`: the side a
// change holds at a path, read without going through the conflict it may make.
std::string move_address_in(const MoveRepo& r, const std::string& from, const std::string& to,
                            const std::string& path) {
  const Result diff = r.s.run({"diff", r.version.at(from), r.version.at(to), "--porcelain"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  for (const std::string& line : text_lines(diff.out)) {
    const std::vector<std::string> f = tab_fields(line);
    if (f.size() > 2 && f.back() == path) return f[1];
  }
  ADD_FAILURE() << path << " is not in " << diff.out;
  return {};
}

TEST(Move, AStopSettledByResolveAndContinue) {
  MoveRepo r(std::map<std::string, std::string>{{"a.txt", "fork\n"}});
  const std::map<std::string, std::string> line = r.version;
  // The fork's a.txt is the destination's side, "second"'s the moved line's.
  const std::string ours = move_address_in(r, "base", "fork", "a.txt");
  const std::string theirs = move_address_in(r, "base", "second", "a.txt");
  expect_ok(r.s.run({"move", "HEAD~1", "--onto", r.hex8("fork"), "--json"}),
            "{\"contract\":14,\"reanchored\":[],\"conflicts\":[\"a.txt\"],\"absorbed\":[],"
            "\"stayed\":[]}\n");
  ASSERT_TRUE(r.stopped());

  const std::string heading =
      "move in progress — once `varn conflicts` is empty, `varn move --continue` CLOSES the stop "
      "without performing the move — each resolution is signed as it is made and is all that "
      "lands — or `varn move --abort` to back out\n";
  expect_ok(r.s.run({"conflicts"}), heading + "conflict at a.txt\n  ours:   " +
                                        ours.substr(0, 8) + "\n  theirs: " +
                                        theirs.substr(0, 8) + "\n");
  expect_ok(r.s.run({"conflicts", "--porcelain"}), "C\ta.txt\t" + ours + "\t" + theirs + "\n");
  // The disk still shows the line where it stood.
  EXPECT_EQ(r.s.read_file("a.txt"), "second\n");

  const fs::path answer = r.s.home() / "answer";
  { std::ofstream(answer) << "merged\n"; }
  const Result resolved = r.s.run({"resolve", "a.txt", answer.string()});
  expect_ok(resolved, "resolved a.txt (new oid: " + word_after(resolved.out, "(new oid: ", 8) +
                          ")\nrecorded as \"third (conflict resolution: a.txt)\"\n"
                          "all conflicts resolved\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "merged\n");
  // The stop stands until it is closed, with nothing left to resolve.
  EXPECT_TRUE(r.stopped());
  expect_ok(r.s.run({"conflicts"}), heading + "no conflicts\n");

  expect_ok(r.s.run({"move", "--continue"}),
            "continued move — every conflict it recorded is resolved, so the operation is "
            "closed\n  each resolution was signed as it was made (`varn log`)\n  ⚠ the move "
            "itself applied nothing — its stop is what the conflicts were recorded from, and the "
            "resolutions above are the only content that landed\n");
  EXPECT_FALSE(r.stopped());
  expect_refused(r.s.run({"move", "--continue"}),
                 refusal("no operation is in progress — `varn move --abort` and `--continue` act "
                         "on a move that stopped on a conflict, and nothing has"));
  // Only the resolution landed, signed on top of "third"; the line was not moved.
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "merged\n");
  expect_ok(r.s.run({"cat", "a.txt", "HEAD~1"}), "second\n");
  r.read_versions();
  const std::string resolution = r.version.at("third (conflict resolution: a.txt)");
  for (const auto& [subject, id] : line) EXPECT_EQ(r.version.at(subject), id) << subject;
  const std::string log = r.op_log();
  EXPECT_TRUE(log.starts_with("op 8    continue    continue move  heads {")) << log;
  EXPECT_NE(log.find("\nop 7    resolve     resolve a.txt  heads {"), std::string::npos) << log;
  EXPECT_NE(log.find("\nop 6    move        move onto " + r.hex8("fork") +
                     " stopped on 1 conflict(s)  heads {"),
            std::string::npos)
      << log;

  // `undo` walks it back a step at a time: the stop reopens, then the conflict returns, then the
  // stop is gone with the move that made it.
  const Result reopened = r.s.run({"undo"});
  ASSERT_EQ(reopened.status, 0) << reopened.err;
  EXPECT_TRUE(reopened.out.starts_with("undid op 8 (continue) — now at op 7")) << reopened.out;
  EXPECT_TRUE(r.stopped());
  expect_ok(r.s.run({"conflicts"}), heading + "no conflicts\n");

  const Result unresolved = r.s.run({"undo"});
  ASSERT_EQ(unresolved.status, 0) << unresolved.err;
  EXPECT_TRUE(unresolved.out.starts_with("undid op 7 (resolve) — now at op 6")) << unresolved.out;
  expect_ok(r.s.run({"conflicts", "--porcelain"}), "C\ta.txt\t" + ours + "\t" + theirs + "\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "second\n");
  EXPECT_EQ(r.s.run({"log", "--porcelain"}).out.find(resolution), std::string::npos);

  const Result unmoved = r.s.run({"undo"});
  ASSERT_EQ(unmoved.status, 0) << unmoved.err;
  EXPECT_TRUE(unmoved.out.starts_with("undid op 6 (move) — now at op 5")) << unmoved.out;
  EXPECT_FALSE(r.stopped());
  expect_ok(r.s.run({"conflicts"}), "no conflicts\n");
}

TEST(Move, ATreeHoldingAFileAsADirectoryIsRefusedBeforeAnythingIsRewritten) {
  // P records the file d, R removes it, Q adds d/x: moved onto P, Q's tree would hold both.
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("d", "file\n");
  ASSERT_EQ(s.run({"new", "-m", "P"}).status, 0);
  fs::remove(s.work() / "d");
  ASSERT_EQ(s.run({"new", "-m", "R"}).status, 0);
  s.write_file("d/x", "x\n");
  ASSERT_EQ(s.run({"new", "-m", "Q"}).status, 0);
  const std::string q = logged_versions(s).at("Q").version.substr(0, 8);
  const std::string ops = s.run({"op", "log"}).out;
  const std::string heads = s.read_file(".varn/heads");
  expect_refused(s.run({"move", "HEAD", "--onto", "HEAD~2"}),
                 "varn: refusing to rewrite " + q +
                     ": its new tree would hold d both as a file and as a directory (d/x), which "
                     "no working tree can show — nothing was rewritten\n");
  EXPECT_EQ(s.run({"op", "log"}).out, ops);
  EXPECT_EQ(s.read_file(".varn/heads"), heads);
  EXPECT_EQ(s.read_file("d/x"), "x\n");
}

TEST(Move, UncapturedEditsOutlastASettledStop) {
  MoveRepo r(std::map<std::string, std::string>{{"a.txt", "fork\n"}});
  r.s.write_file("n.txt", "n\n");
  ASSERT_EQ(r.s.run({"move", "HEAD~1", "--onto", r.hex8("fork")}).status, 0);
  ASSERT_TRUE(r.stopped());
  const fs::path answer = r.s.home() / "answer";
  { std::ofstream(answer) << "merged\n"; }
  const Result resolved = r.s.run({"resolve", "a.txt", answer.string()});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  const Result closed = r.s.run({"move", "--continue"});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_FALSE(r.stopped());
  // The resolution is recorded, and the edit the move's snapshot captured is still the working
  // change's, on disk and recorded.
  expect_ok(r.s.run({"cat", "a.txt", "HEAD"}), "merged\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "merged\n");
  EXPECT_EQ(r.s.read_file("n.txt"), "n\n");
  expect_ok(r.s.run({"cat", "n.txt", "@"}), "n\n");
  // The working change moved onto the resolution: it shows the resolved file, and `undo` walks
  // back over it without meeting an edit no change records.
  expect_ok(r.s.run({"cat", "a.txt", "@"}), "merged\n");
  const Result undone = r.s.run({"undo"});
  ASSERT_EQ(undone.status, 0) << undone.err;
  const Result again = r.s.run({"undo"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(r.s.read_file("n.txt"), "n\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "second\n");
  expect_ok(r.s.run({"cat", "n.txt", "@"}), "n\n");
}

// A line where each change rewrites its own files: "base" (f0..f4), "one" (f1, f2), "two" (f3),
// "three" (f4), "four" (f0), with "side" forked off "base" adding s.txt. A clean tree stands on
// "four".
struct OwnFilesLine : RecordedLine {
  OwnFilesLine() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    for (const char* path : {"f0", "f1", "f2", "f3", "f4"}) s.write_file(path, base_text(path));
    commit("base");
    read_versions();
    s.write_file("s.txt", "side\n");
    commit("side");
    fs::remove(s.work() / "s.txt");
    s.pin_tip(version.at("base"));
    for (const auto& [subject, paths] : kEdits) {
      for (const std::string& path : paths) s.write_file(path, subject + "\n");
      commit(subject);
    }
    read_versions();
    // Each edit's content address, as the change that made it holds it.
    for (const char* top : {"four", "side"}) {
      for (const auto& [path, address] : changed_since_base(version.at(top))) {
        address_of[path] = address;
      }
    }
  }
  void commit(const std::string& subject) {
    const Result made = s.run({"new", "-m", subject});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  static std::string base_text(const std::string& path) { return "base " + path + "\n"; }

  // The paths `selector` holds otherwise than "base", with their content addresses: a move
  // carries entries at their addresses, so equal addresses are equal trees.
  std::map<std::string, std::string> changed_since_base(const std::string& selector) const {
    const Result diff = s.run({"diff", version.at("base"), selector, "--porcelain"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    std::map<std::string, std::string> changed;
    for (const std::string& line : text_lines(diff.out)) {
      const std::vector<std::string> f = tab_fields(line);
      if (f.size() > 2 && f[0] != "%") changed[f.back()] = f[1];  // not the closing tally
    }
    return changed;
  }
  // What changed_since_base gives for "base" with the edits of `changes`.
  std::map<std::string, std::string> with_edits_of(const std::vector<std::string>& changes) const {
    std::map<std::string, std::string> changed;
    for (const std::string& change : changes) {
      for (const std::string& path : paths_of(change)) changed[path] = address_of.at(path);
    }
    return changed;
  }
  static std::vector<std::string> paths_of(const std::string& change) {
    if (change == "side") return {"s.txt"};
    for (const auto& [subject, paths] : kEdits) {
      if (subject == change) return paths;
    }
    return {};
  }

  static inline const std::vector<std::pair<std::string, std::vector<std::string>>> kEdits = {
      {"one", {"f1", "f2"}}, {"two", {"f3"}}, {"three", {"f4"}}, {"four", {"f0"}}};
  std::map<std::string, std::string> address_of;
};

TEST(Move, AMovedChangeCarriesOnlyItsOwnEdits) {
  // Like a rebase of the moved commits: the result is the destination with each moved change's
  // diff against its old parent; the changes left behind keep their edits to themselves.
  const struct {
    const char* what;
    std::vector<std::string> args;  // after "move"; "side" is replaced by that change's id
    // The new line from the top: the changes whose edits each version holds.
    std::vector<std::vector<std::string>> line;
  } cases[] = {
      {"onto its grandparent",
       {"HEAD", "--onto", "HEAD~2"},
       {{"one", "two", "four"}, {"one", "two"}}},
      {"onto its grandparent, its descendant carried",
       {"HEAD~1", "--onto", "HEAD~3"},
       {{"one", "three", "four"}, {"one", "three"}, {"one"}}},
      {"onto a sibling branch",
       {"HEAD~1", "--onto", "side"},
       {{"side", "three", "four"}, {"side", "three"}, {"side"}}},
      {"before its parent",
       {"HEAD~1", "--before", "HEAD~2"},
       {{"one", "two", "three", "four"}, {"one", "three", "two"}, {"one", "three"}, {"one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnFilesLine r;
    std::vector<std::string> args = {"move"};
    for (const std::string& arg : c.args) args.push_back(arg == "side" ? r.hex8("side") : arg);
    const Result moved = r.s.run(args);
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(moved.out.starts_with(c.args[1] == "--before" ? "reordered " : "moved "))
        << moved.out;
    EXPECT_FALSE(r.stopped());
    for (std::size_t back = 0; back < c.line.size(); ++back) {
      const std::string selector = back == 0 ? "HEAD" : "HEAD~" + std::to_string(back);
      EXPECT_EQ(r.changed_since_base(selector), r.with_edits_of(c.line[back])) << selector;
    }
    // The disk shows the top of the line.
    for (const char* path : {"f0", "f1", "f2", "f3", "f4"}) {
      std::string want = OwnFilesLine::base_text(path);
      for (const std::string& change : c.line.front()) {
        if (std::ranges::count(OwnFilesLine::paths_of(change), path) > 0) want = change + "\n";
      }
      EXPECT_EQ(r.s.read_file(path), want) << path;
    }
    EXPECT_EQ(fs::exists(r.s.work() / "s.txt"), c.line.front().front() == "side");
  }
}

TEST(Move, TheWorkingTreesOwnEditsTravelWithTheLine) {
  // A working tree that puts back what "three" changed is an edit of the working change, which
  // sits on "four" and moves with it: it clashes with the destination, which lacks "three" too.
  // The stop leaves the user to resolve, and the verb still exits 0.
  OwnFilesLine r;
  r.s.write_file("f4", OwnFilesLine::base_text("f4"));
  const std::map<std::string, std::string> line = r.version;
  const Result stopped = r.s.run({"move", "HEAD", "--onto", "HEAD~2", "--porcelain"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "C\t-\tf4\n");
  EXPECT_TRUE(r.stopped());
  r.read_versions();
  for (const auto& [subject, id] : line) EXPECT_EQ(r.version.at(subject), id) << subject;
  const Result aborted = r.s.run({"move", "--abort"});
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_FALSE(r.stopped());
  EXPECT_EQ(r.s.read_file("f4"), OwnFilesLine::base_text("f4"));
  EXPECT_EQ(r.changed_since_base("HEAD"), r.with_edits_of({"one", "two", "three", "four"}));
}

// One pair a move must report: the subject of the version it replaces, and whether that change
// was carried along rather than named.
struct MoveRowWant {
  std::string subject;
  bool carried;
};

// Runs the move in porcelain, undoes it, then runs it again in JSON: both shapes list the pairs
// `wants` names in that order, and the second run mints the versions the first did. The move is
// left done; returns the minted versions by subject.
std::map<std::string, std::string> move_check_machine_shapes(
    const Session& s, const std::vector<std::string>& args,
    const std::vector<MoveRowWant>& wants) {
  const std::map<std::string, LoggedVersion> before = logged_versions(s);
  std::vector<std::string> porcelain = args;
  porcelain.push_back("--porcelain");
  const Result rows = s.run(porcelain);
  EXPECT_EQ(rows.status, 0) << rows.err;
  const std::vector<std::string> lines = text_lines(rows.out);
  EXPECT_EQ(lines.size(), wants.size()) << rows.out;
  std::map<std::string, std::string> minted;
  std::string json = "{\"contract\":14,\"reanchored\":[";
  for (std::size_t i = 0; i < lines.size() && i < wants.size(); ++i) {
    const MoveRowWant& want = wants[i];
    const std::vector<std::string> f = tab_fields(lines[i]);
    if (f.size() != 5) {
      ADD_FAILURE() << lines[i];
      continue;
    }
    EXPECT_EQ(f[0], "R");
    EXPECT_EQ(f[1], before.at(want.subject).version) << want.subject;
    EXPECT_NE(f[2], f[1]) << want.subject;
    EXPECT_EQ(f[3], before.at(want.subject).change) << want.subject;
    EXPECT_EQ(f[4], want.carried ? "carried" : "-") << want.subject;
    minted[want.subject] = f[2];
    if (i > 0) json += ",";
    json += "{\"from\":\"" + f[1] + "\",\"to\":\"" + f[2] + "\",\"change\":\"" + f[3] +
            "\",\"carried\":" + (want.carried ? "true" : "false") + "}";
  }
  json += "],\"conflicts\":[],\"absorbed\":[],\"stayed\":[]}\n";

  const Result undone = s.run({"undo"});
  EXPECT_EQ(undone.status, 0) << undone.err;
  std::vector<std::string> as_json = args;
  as_json.push_back("--json");
  expect_ok(s.run(as_json), json);
  // What the report names is what the graph now holds.
  const std::map<std::string, LoggedVersion> after = logged_versions(s);
  for (const auto& [subject, version] : minted) {
    EXPECT_EQ(after.at(subject).version, version) << subject;
  }
  return minted;
}

TEST(Move, MachineShapesListEveryMintedPairParentsFirst) {
  // `--onto`: the named change, then its descendant carried onto it. Full ids: the fixture pins
  // its tip by hand, so the undo in between puts the view on the fork, where `HEAD` means another
  // change.
  {
    MoveRepo r;
    const std::map<std::string, std::string> minted = move_check_machine_shapes(
        r.s, {"move", r.version.at("second"), "--onto", r.version.at("fork")},
        {{"second", false}, {"third", true}});
    EXPECT_EQ(minted.size(), 2u);
  }
  // `--before`: the swapped pair un-carried, the moved change first as it is now the lower one,
  // then the change above them carried.
  {
    Session s;
    init_three_change_line(s);
    const std::map<std::string, std::string> minted = move_check_machine_shapes(
        s, {"move", "HEAD~1", "--before", "HEAD~2"},
        {{"second", false}, {"base", false}, {"third", true}});
    EXPECT_EQ(minted.size(), 3u);
    // "second" is now first on the line, holding only the file it adds.
    expect_ok(s.run({"cat", "b.txt", "HEAD~2"}), "b.txt\n");
    EXPECT_NE(s.run({"cat", "a.txt", "HEAD~2"}).status, 0);
    expect_ok(s.run({"cat", "a.txt", "HEAD~1"}), "a.txt\n");
  }
}

TEST(Move, BranchWidensTheMoveToTheWholeLine) {
  // The fork edits f.txt only, so nothing clashes. Without `--branch` only "third" goes onto the
  // fork; with it the line back to its fork point from "base" does.
  const struct {
    bool branch;
    std::vector<std::string> moved;  // bottom first
    std::string a_txt;               // what the moved line leaves in a.txt on disk
  } cases[] = {
      {false, {"third"}, "a\n"},
      {true, {"second", "third"}, "second\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch ? "--branch" : "no --branch");
    MoveRepo r;
    const std::map<std::string, std::string> versions = r.version, changes = r.change;
    std::vector<std::string> args = {"move", "HEAD", "--onto", r.hex8("fork")};
    if (c.branch) args.push_back("--branch");
    const Result moved = r.s.run(args);
    ASSERT_EQ(moved.status, 0) << moved.err;
    r.read_versions();
    const std::string& bottom = c.moved.front();
    std::string text = "moved " + r.hex8(bottom) + " onto " + r.hex8("fork") + "\n";
    if (c.moved.size() > 1) {
      text += "  re-anchored " + std::to_string(c.moved.size() - 1) + " descendant(s) onto it\n";
    }
    EXPECT_EQ(moved.out, text);
    EXPECT_TRUE(r.op_log().starts_with("op 6    move        move " +
                                       versions.at(bottom).substr(0, 8) + " onto " +
                                       r.hex8("fork") + " (" +
                                       std::to_string(c.moved.size() - 1) +
                                       " descendant(s) re-anchored)  heads {"))
        << r.op_log();
    // Every change keeps its change id; exactly the moved ones have new versions.
    EXPECT_EQ(r.change, changes);
    for (const auto& [subject, id] : versions) {
      const bool is_moved = std::ranges::find(c.moved, subject) != c.moved.end();
      EXPECT_EQ(r.version.at(subject) != id, is_moved) << subject;
    }
    // The bottom of the moved line now stands on the fork.
    bool seen = false;
    for (const std::string& row : text_lines(r.s.run({"log", "--porcelain"}).out)) {
      const std::vector<std::string> f = tab_fields(row);
      if (f.size() > 8 && f[0] == "*" && f[1] == r.version.at(bottom)) {
        EXPECT_EQ(f[8], r.version.at("fork"));
        seen = true;
      }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.s.read_file("f.txt"), "f\n");
    EXPECT_EQ(r.s.read_file("a.txt"), c.a_txt);
    EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
  }
}

}  // namespace
}  // namespace varn::test
