// `varn surface`, `varn rehome` and `varn view` as a user runs them: writing the readable tree,
// refusing over edits no change records, settling a store that arrived from another machine, and
// scoping the working tree with a view.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A repository of alice with one signed change holding README.md, a.txt, docs/guide.md and
// src/deep/main.c.
struct Surfaced {
  Session s;
  std::string hex8;  // the signed change's id, as the reports shorten it
  Surfaced() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("README.md", "readme\n");
    s.write_file("a.txt", "a\n");
    s.write_file("docs/guide.md", "guide\n");
    s.write_file("src/deep/main.c", "int main;\n");
    const Result first = s.run({"new", "-m", "first"});
    EXPECT_EQ(first.status, 0) << first.err;
    const std::string marker = "finalized working change ";
    const std::size_t at = first.out.find(marker);
    if (at != std::string::npos) hex8 = first.out.substr(at + marker.size(), 8);
  }
  bool exists(const fs::path& rel) const { return fs::exists(s.work() / rel); }
  std::string report(const std::vector<std::string>& paths) const {
    std::string text;
    for (const std::string& path : paths) {
      text += "  " + path + std::string(33 - path.size(), ' ') + "internal\n";
    }
    return text + "surfaced " + hex8 + " as alice\n";
  }
  std::string whole_report() const {
    return report({"README.md", "a.txt", "docs/guide.md", "src/deep/main.c"});
  }
};

std::string move_refusal(const std::string& verb_listing, std::size_t n) {
  return refusal("refusing to move the working tree: " + std::to_string(n) + " path" +
                 (n == 1 ? " holds" : "s hold") +
                 " edits no change records, and re-materializing would destroy them\n" +
                 verb_listing +
                 "capture them first (`varn describe -m \"<subject>\"`) and the move becomes "
                 "reversible — `varn op restore` walks back to them. To discard them "
                 "deliberately, re-run with --force.");
}

TEST(Surface, NothingRecordedIsAnEmptyListForMachinesAndARefusalForPeople) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_ok(s.run({"surface", "--json"}), "{\"contract\":14,\"tree\":[]}\n");
  expect_ok(s.run({"surface", "--porcelain"}), "");
  expect_refused(s.run({"surface"}), refusal("nothing to surface yet (no changes recorded)"));
  expect_refused(s.run({"rehome"}), refusal("nothing to surface yet (no changes recorded)"));
}

TEST(Surface, WritesTheTreeBackAndLeavesUntrackedFilesAlone) {
  Surfaced t;
  fs::remove(t.s.work() / "a.txt");
  t.s.write_file("mine.txt", "untracked\n");
  // Neither a deleted tracked file nor a new one is an edit the surface would destroy.
  expect_ok(t.s.run({"surface"}), t.whole_report());
  EXPECT_EQ(t.s.read_file("a.txt"), "a\n");
  EXPECT_EQ(t.s.read_file("mine.txt"), "untracked\n");
  expect_ok(t.s.run({"surface", "--porcelain"}),
            "S\tREADME.md\tinternal\nS\ta.txt\tinternal\nS\tdocs/guide.md\tinternal\n"
            "S\tsrc/deep/main.c\tinternal\n");
  expect_ok(t.s.run({"surface", "--json", "--porcelain"}),
            "{\"contract\":14,\"tree\":[{\"path\":\"README.md\",\"visibility\":\"internal\"},"
            "{\"path\":\"a.txt\",\"visibility\":\"internal\"},"
            "{\"path\":\"docs/guide.md\",\"visibility\":\"internal\"},"
            "{\"path\":\"src/deep/main.c\",\"visibility\":\"internal\"}]}\n");
}

TEST(Surface, RefusesOverAnEditAndForceOverwritesItNamingIt) {
  Surfaced t;
  t.s.write_file("a.txt", "mine\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"surface"}, {"surface", "--porcelain"}}) {
    expect_refused(t.s.run(args), move_refusal("  a.txt\n", 1));
  }
  EXPECT_EQ(t.s.read_file("a.txt"), "mine\n");

  const Result forced = t.s.run({"surface", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, t.whole_report());
  EXPECT_EQ(forced.err, "--force: overwrote 1 path holding edits no change recorded\n  a.txt\n");
  EXPECT_EQ(t.s.read_file("a.txt"), "a\n");
  // Nothing is in the way any more.
  expect_ok(t.s.run({"surface"}), t.whole_report());
}

// A file left on disk where the change holds content this identity cannot open (sealed to
// another holder) stops every `new`; the refusal says how to move it, and `surface --force` moves
// it aside under `.varn/`, never deleting it, and says where it went.
TEST(Surface, ForceMovesFilesOverContentThisIdentityCannotOpenAsideAndKeepsTheirBytes) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "secret/** restricted=bob\n");
  s.write_file("secret/deep/x.txt", "for bob\n");
  s.write_file("a.txt", "a\n");
  const Result locked = s.run({"new", "-m", "one", "--allow-lockout", "secret/deep/x.txt"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  s.write_file("b.txt", "b\n");
  const std::string refused = refusal(
      "backend error: sealed content exists at secret/deep/x.txt; cannot overwrite "
      "content you can't see — move that file out of the working tree, or run `varn "
      "surface --force`, which moves every such file aside into .varn/set-aside/ (and "
      "also rewrites files holding edits no change records)");
  expect_refused(s.run({"new", "-m", "two"}), refused);

  const fs::path aside = s.work() / ".varn" / "set-aside";
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::all);
  };
  for (const std::string stamp : {"1767323045", "1767323045-1"}) {
    const Result forced = s.run({"surface", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.err,
              "--force: moved 1 path holding content this identity cannot open aside, into "
              ".varn/set-aside/" +
                  stamp +
                  " — their bytes are kept there, nothing was deleted\n"
                  "  secret/deep/x.txt\n");
    EXPECT_FALSE(fs::exists(s.work() / "secret/deep/x.txt"));
    EXPECT_EQ(s.read_file(aside / stamp / "secret/deep/x.txt"), "for bob\n");
    EXPECT_EQ(mode(aside / stamp / "secret/deep/x.txt"), 0600u);
    for (const fs::path& dir : {aside, aside / stamp, aside / stamp / "secret/deep"}) {
      EXPECT_EQ(mode(dir), 0700u) << dir;
    }
    EXPECT_EQ(s.read_file("b.txt"), "b\n");
    // The same bytes back in the tree a second time go to a directory of their own.
    s.write_file("secret/deep/x.txt", "for bob\n");
  }
  fs::remove(s.work() / "secret/deep/x.txt");
  const Result recorded = s.run({"new", "-m", "two"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  expect_ok(s.run({"cat", "b.txt", "HEAD"}), "b\n");
}

// A forced surface that fails after it moved files aside puts them back: the failure leaves the
// working tree as it found it.
TEST(Surface, AForcedSurfaceThatFailsPutsWhatItMovedAsideBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an ordinary user needs root";
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "secret/** restricted=bob\n");
  s.write_file("secret/deep/x.txt", "for bob\n");
  s.write_file("locked/c.txt", "c\n");
  const Result locked = s.run({"new", "-m", "one", "--allow-lockout", "secret/deep/x.txt"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  // An edit surface must overwrite, in a directory it may not write.
  s.write_file("locked/c.txt", "edited\n");
  give_session_to_ordinary_user(s);
  ASSERT_EQ(::chmod((s.work() / "locked").c_str(), 0555), 0);
  const std::optional<Result> r = run_as_ordinary_user(s, {"surface", "--force"});
  ASSERT_EQ(::chmod((s.work() / "locked").c_str(), 0755), 0);
  if (!r) GTEST_SKIP() << "cannot run varn as an ordinary user here";
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(s.read_file("secret/deep/x.txt"), "for bob\n");
  EXPECT_EQ(s.read_file("locked/c.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(s.work() / ".varn" / "set-aside" / "1767323045")) << r->err;
}

TEST(Surface, TwelveEditsListTenAndCountTheRest) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  for (int i = 10; i < 22; ++i) s.write_file("f" + std::to_string(i), "recorded\n");
  ASSERT_EQ(s.run({"new", "-m", "twelve"}).status, 0);
  std::string listing;
  for (int i = 10; i < 22; ++i) {
    s.write_file("f" + std::to_string(i), "edited\n");
    if (i < 20) listing += "  f" + std::to_string(i) + "\n";
  }
  listing += "  … and 2 more\n";
  expect_refused(s.run({"surface"}), move_refusal(listing, 12));
  const Result forced = s.run({"surface", "--force", "--porcelain"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.err, "--force: overwrote 12 paths holding edits no change recorded\n" + listing);
  EXPECT_EQ(s.read_file("f21"), "recorded\n");
}

constexpr std::string_view kRehomeHead =
    "refusing to rehome over 1 path(s) holding edits no change has recorded:\n  a.txt\n\n  rehome "
    "materializes the store's tree over the working directory, which would overwrite them. This "
    "is the one thing it will not do.\n  ";
constexpr std::string_view kRehomeTail =
    "\n  move them somewhere outside the repo and re-run — or, if you know they are not yours and "
    "want them gone, `varn surface --force` says so deliberately and names what it took.";
constexpr std::string_view kGuardStanding =
    "⚠ do NOT reach for `varn describe -m` to capture them first: on a store that has just "
    "arrived, recording is exactly what the arrival guard refuses — it stands in front of the "
    "capture itself rather than in front of one verb — so the two commands would send you in a "
    "circle.";
constexpr std::string_view kGuardNotStanding =
    "⚠ The arrival guard is not standing here, so it will not stop a capture: `varn describe -m` "
    "would record these bytes as your work, and so would any verb that captures on entry — `varn "
    "converge` is the one this state usually sends you to next, and rehome refusing these bytes "
    "does not hold it back (#1963). If any of them is a copy that predates content which arrived "
    "here and was never written to disk, recording it records a revert of that content, one "
    "change below the version that arrived. So stop here, and take one of the two ways out below "
    "rather than a capture.";

TEST(Rehome, SettlesAStoreFromAnotherMachineAndNamesThisOne) {
  Surfaced t;
  const std::string here = t.s.read_file(".varn/materialized-by");
  ASSERT_EQ(here.size(), 32u);
  const std::string elsewhere = "0123456789abcdef0123456789abcdef";
  ASSERT_NE(here, elsewhere);

  // Edits in the way of a tree that lacks a recorded path: refused, and the text depends on
  // whether the arrival guard stands.
  t.s.write_file("a.txt", "copied along\n");
  fs::remove(t.s.work() / "docs/guide.md");
  expect_refused(t.s.run({"rehome"}),
                 refusal(std::string(kRehomeHead) + std::string(kGuardNotStanding) +
                         std::string(kRehomeTail)));
  t.s.write_file(".varn/materialized-by", elsewhere);
  expect_refused(
      t.s.run({"rehome", "--porcelain"}),
      refusal(std::string(kRehomeHead) + std::string(kGuardStanding) + std::string(kRehomeTail)));
  EXPECT_EQ(t.s.read_file("a.txt"), "copied along\n");
  EXPECT_EQ(t.s.read_file(".varn/materialized-by"), elsewhere);

  // The copy's files gone astray, no edits: the tree is written and this machine holds it.
  fs::remove(t.s.work() / "a.txt");
  fs::remove_all(t.s.work() / "src");
  expect_ok(t.s.run({"rehome"}), "rehomed: this machine now holds the tree at " + t.hex8 +
                                     "\n  materialized 4 path(s)\n  the arrival guard is "
                                     "satisfied — ordinary verbs work from here (#986)\n");
  EXPECT_EQ(t.s.read_file(".varn/materialized-by"), here);
  EXPECT_EQ(t.s.read_file("src/deep/main.c"), "int main;\n");
  expect_ok(t.s.run({"rehome", "--porcelain"}),
            "S\tREADME.md\tinternal\nS\ta.txt\tinternal\nS\tdocs/guide.md\tinternal\n"
            "S\tsrc/deep/main.c\tinternal\n");
  // A flag it does not take is refused: rehome never overwrites.
  EXPECT_EQ(t.s.run({"rehome", "--force"}).status, 1);
}

constexpr std::string_view kNoView =
    "no view set — every path this identity can read is materialized\nset one with `varn view "
    "<glob>...` (it scopes the working tree only, never what is fetched)\n";

std::string leftover(int n) {
  return std::to_string(n) +
         " path(s) outside the view remain on disk — remove them yourself, or `varn view --clear` "
         "to restore\n";
}

// A damaged `materialized-by` is named as damaged, not taken for another machine's; and with
// edits no change records in a tree that otherwise holds every recorded path, rehome leaves them
// as they are and settles the rest, so it and the capture never refuse each other.
TEST(Rehome, LeavesEditsInATreeThatOtherwiseMatchesWhateverMaterializedBySays) {
  const struct {
    const char* name;
    bool damaged;  // else one digit changed: the shape of another machine's id
    bool missing;  // a recorded path is gone from disk too
  } cases[] = {
      {"another machine's id", false, false},
      {"damaged", true, false},
      {"damaged, a path missing", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surfaced t;
    const std::string here = t.s.read_file(".varn/materialized-by");
    std::string recorded = here;
    if (c.damaged) {
      recorded = std::string("\x01\xfe") + here.substr(2);
    } else {
      recorded[3] = recorded[3] == '0' ? '1' : '0';
    }
    t.s.write_file(".varn/materialized-by", recorded);
    t.s.write_file("a.txt", "my edit\n");
    if (c.missing) fs::remove(t.s.work() / "docs/guide.md");

    const Result captured = t.s.run({"describe", "-m", "mine"});
    EXPECT_EQ(captured.status, 1);
    if (c.damaged) {
      EXPECT_TRUE(captured.err.starts_with(
          "varn: ./.varn/materialized-by is damaged: it should hold the id of the machine that "
          "last wrote this working tree"))
          << captured.err;
    } else {
      EXPECT_NE(captured.err.find("(as ./.varn/materialized-by says;"), std::string::npos)
          << captured.err;
    }

    const Result rehomed = t.s.run({"rehome"});
    EXPECT_EQ(t.s.read_file("a.txt"), "my edit\n");
    if (c.missing) {
      EXPECT_EQ(rehomed.status, 1);
      EXPECT_NE(rehomed.err.find("./.varn/materialized-by is damaged, so the arrival guard stands"),
                std::string::npos)
          << rehomed.err;
      EXPECT_EQ(t.s.read_file(".varn/materialized-by"), recorded);
      continue;
    }
    expect_ok(rehomed,
              "rehomed: this machine now holds the tree at " + t.hex8 +
                  "\n  materialized 4 path(s)\n  left 1 path(s) holding edits no change has "
                  "recorded as they are — the rest of the tree matched the store:\n    a.txt\n  "
                  "if one of them is an old copy rather than your work, `varn surface --force` "
                  "writes the recorded version over it before anything captures it\n  the arrival "
                  "guard is satisfied — ordinary verbs work from here (#986)\n");
    EXPECT_EQ(t.s.read_file(".varn/materialized-by"), here);
    const Result described = t.s.run({"describe", "-m", "mine"});
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(t.s.read_file("a.txt"), "my edit\n");
  }
}

TEST(View, SetShowPruneAndClear) {
  Surfaced t;
  expect_ok(t.s.run({"view"}), kNoView);
  t.s.write_file(".varn/view", "# only a comment\n\n");
  expect_ok(t.s.run({"view"}), kNoView);

  // Patterns are not paths: typed inside docs/ they still mean what they say from the root.
  const Result set = t.s.run({"view", "docs/**", "README.md"}, {}, "docs");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "view set to 2 pattern(s):\n  docs/**\n  README.md\n" +
                         t.report({"README.md", "docs/guide.md"}) + leftover(2));
  EXPECT_EQ(t.s.read_file(".varn/view"), "docs/**\nREADME.md\n");
  expect_ok(t.s.run({"view"}),
            "view (2 pattern(s)):\n  docs/**\n  README.md\npaths outside the view are held as "
            "ciphertext and carried forward untouched on capture\n" +
                leftover(2));

  // The wider view's files stay until pruned; pruning takes the directories they leave empty.
  expect_ok(t.s.run({"view", "--prune"}),
            "pruned 2 paths the view no longer covers:\n  a.txt\n  src/deep/main.c\n  none of it "
            "left history — `varn view --clear` writes them all back\n");
  EXPECT_FALSE(t.exists("a.txt"));
  EXPECT_FALSE(t.exists("src"));
  EXPECT_TRUE(t.exists("docs/guide.md"));
  expect_ok(t.s.run({"view", "--prune"}),
            "nothing to prune — every path outside the view is already off disk\n");
  // Surfacing honours the view.
  expect_ok(t.s.run({"surface"}), t.report({"README.md", "docs/guide.md"}));
  EXPECT_FALSE(t.exists("a.txt"));

  expect_ok(t.s.run({"view", "--clear"}), "view cleared\n" + t.whole_report());
  EXPECT_FALSE(t.exists(".varn/view"));
  EXPECT_EQ(t.s.read_file("src/deep/main.c"), "int main;\n");
  expect_ok(t.s.run({"view", "--clear"}), "no view was set\n");
  expect_ok(t.s.run({"view", "--prune"}),
            "no view set, so nothing is outside one — nothing to prune\n");
}

TEST(View, PruneRefusesWholeOverEditedLeftovers) {
  Surfaced t;
  ASSERT_EQ(t.s.run({"view", "docs/**"}).status, 0);
  t.s.write_file("a.txt", "edited\n");
  const std::string tail =
      "nothing was pruned — this refuses whole rather than taking the safe paths and leaving you "
      "to work out which those were.\ncapture {} first (`varn describe -m \"<subject>\"`) and "
      "there is nothing left to lose — a pruned path is still in history, and `varn view "
      "--clear` writes it back. Or move {} outside the repo and re-run.";
  auto with = [&](std::string_view them) {
    std::string text = tail;
    for (std::size_t at; (at = text.find("{}")) != std::string::npos;) {
      text.replace(at, 2, them);
    }
    return text;
  };
  expect_refused(t.s.run({"view", "--prune"}),
                 refusal("refusing to prune: 1 path outside the view holds edits no change "
                         "records, and removing it would destroy work nothing can give back\n"
                         "  a.txt\n" +
                         with("it")));
  t.s.write_file("src/deep/main.c", "edited\n");
  expect_refused(t.s.run({"view", "--prune"}),
                 refusal("refusing to prune: 2 paths outside the view hold edits no change "
                         "records, and removing them would destroy work nothing can give back\n"
                         "  a.txt\n  src/deep/main.c\n" +
                         with("them")));
  // Nothing was removed, not even README.md, which holds no edit.
  EXPECT_EQ(t.s.read_file("README.md"), "readme\n");
  EXPECT_EQ(t.s.read_file("a.txt"), "edited\n");
}

TEST(View, PruneListsTenAndCountsTheRest) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("keep/k", "k\n");
  for (int i = 10; i < 23; ++i) s.write_file("out/f" + std::to_string(i), "x\n");
  ASSERT_EQ(s.run({"new", "-m", "many"}).status, 0);
  ASSERT_EQ(s.run({"view", "keep/**"}).status, 0);
  std::string listing;
  for (int i = 10; i < 20; ++i) listing += "  out/f" + std::to_string(i) + "\n";
  expect_ok(s.run({"view", "--prune"}),
            "pruned 13 paths the view no longer covers:\n" + listing +
                "  … and 3 more\n  none of it left history — `varn view --clear` writes them all "
                "back\n");
  EXPECT_FALSE(fs::exists(s.work() / "out"));
}

TEST(View, AnEditInTheWayFailsTheSurfaceButTheViewStays) {
  Surfaced t;
  t.s.write_file("docs/guide.md", "edited\n");
  expect_refused(t.s.run({"view", "docs/**"}), move_refusal("  docs/guide.md\n", 1));
  EXPECT_EQ(t.s.read_file(".varn/view"), "docs/**\n");
  const Result forced = t.s.run({"view", "--clear", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, "view cleared\n" + t.whole_report() +
                            "--force: overwrote 1 path holding edits no change recorded\n"
                            "  docs/guide.md\n");
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(t.s.read_file("docs/guide.md"), "guide\n");
}

// A clear that refuses over an edit keeps the view, so the --force its advice names can clear
// it; the note then names only what the surface wrote, not an edit out of view that it left.
TEST(View, ARefusedClearKeepsTheViewAndTheForceNoteNamesOnlyWhatWasWritten) {
  Surfaced t;
  ASSERT_EQ(t.s.run({"view", "docs/**"}).status, 0);
  t.s.write_file("docs/guide.md", "edited\n");
  expect_refused(t.s.run({"view", "--clear"}), move_refusal("  docs/guide.md\n", 1));
  EXPECT_EQ(t.s.read_file(".varn/view"), "docs/**\n");

  t.s.write_file("docs/guide.md", "guide\n");
  ASSERT_EQ(t.s.run({"view", "docs/**", "a.txt"}).status, 0);
  ASSERT_EQ(t.s.run({"view", "docs/**"}).status, 0);
  t.s.write_file("a.txt", "kept edit\n");  // left on disk, outside the view
  t.s.write_file("docs/guide.md", "edited\n");
  const Result forced = t.s.run({"view", "docs/**", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("--force: overwrote 1 path holding edits no change recorded\n"
                            "  docs/guide.md\n"),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(forced.out.find("  a.txt\n"), std::string::npos) << forced.out;
  EXPECT_EQ(t.s.read_file("a.txt"), "kept edit\n");
}

// A word the view file could not keep as one pattern is refused, and the view stays as it was.
TEST(View, AWordThatWouldNotReadBackAsOnePatternIsRefused) {
  Surfaced t;
  ASSERT_EQ(t.s.run({"view", "docs/**"}).status, 0);
  for (const std::string word : {"zzz\n*", "", "#x", "a\rb"}) {
    const Result r = t.s.run({"view", "README.md", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_NE(r.err.find("cannot be kept as one pattern"), std::string::npos) << r.err;
    EXPECT_EQ(t.s.read_file(".varn/view"), "docs/**\n") << word;
  }
}

TEST(View, ContradictoryFlagsAreRefusedBeforeAnythingIsOpened) {
  // Outside any repository: the refusal is the flags', not the missing repository's.
  Session s;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"view", "--clear", "--prune"},
       "`--clear` and `--prune` are opposites — clearing restores every path a prune would "
       "remove"},
      {{"view", "--clear", "docs/**"}, "`--clear` takes no patterns — it removes the view"},
      {{"view", "--prune", "x"},
       "`--prune` takes no patterns — it removes what the view you already have no longer "
       "covers. Set the view first, then prune"},
      {{"view", "--prune", "--force"},
       "`--prune` takes no --force: an out-of-view path holding edits no change records is the "
       "one thing it will not remove. Capture them (`varn describe`) and prune, or delete them "
       "yourself"},
  };
  for (const auto& c : cases) expect_refused(s.run(c.args), refusal(c.message));
}

}  // namespace
}  // namespace varn::test
