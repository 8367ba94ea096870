// `varn clean`: listing and removing the files no change records, as a user runs it in a fresh
// repository (nothing recorded yet, so every file is unrecorded).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/harness.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

const std::string kKeepLine =
    "nothing was removed — re-run with --force to remove them, and note that `varn undo` cannot "
    "bring back a file no change recorded\n";
const std::string kGoneLine = "no change recorded any of it, so `varn undo` cannot bring it back\n";

std::string listing(std::initializer_list<const char*> paths) {
  std::string text = "would remove " + std::to_string(paths.size()) + " path" +
                     (paths.size() == 1 ? "" : "s") + " no change records:\n";
  for (const char* path : paths) text += std::string("  ") + path + "\n";
  return text + kKeepLine;
}

// A fresh repository whose `.varnignore` holds `build/` and `*.tmp`.
struct Tree {
  Session s;
  std::size_t ops_at_init = 0;
  Tree() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    ops_at_init = all_ops().size();
    s.write_file(".varnignore", "build/\n*.tmp\n");
    s.write_file("notes.txt", "n");
    s.write_file("src/y.tmp", "y");
    s.write_file("build/out.o", "o");
    s.write_file("x.tmp", "x");
    s.write_file(".git/config", "g");
    s.write_file("src/.git/HEAD", "g");
  }
  std::vector<core::OpRecord> all_ops() const {
    return core::load_op_log(core::StoreLayout::primary(s.work() / ".varn")).value();
  }
  // The operations recorded after `init`.
  std::vector<core::OpRecord> ops() const {
    std::vector<core::OpRecord> ops = all_ops();
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(ops_at_init));
    return ops;
  }
};

TEST(Clean, ListsByDefaultAndEveryModeSortsTheUnrecordedFiles) {
  Tree t;
  expect_ok(t.s.run({"clean"}), listing({".varnignore", "notes.txt", "src/y.tmp"}));
  expect_ok(t.s.run({"clean", "-n"}), listing({".varnignore", "notes.txt", "src/y.tmp"}));
  expect_ok(t.s.run({"clean", "-x"}),
            listing({".varnignore", "build/out.o", "notes.txt", "src/y.tmp", "x.tmp"}));
  expect_ok(t.s.run({"clean", "-X"}), listing({"build/out.o", "x.tmp"}));
  expect_ok(t.s.run({"clean", "-e", "notes.txt", "-e", "#x"}),
            listing({".varnignore", "src/y.tmp"}));
  expect_ok(t.s.run({"clean", "-X", "-e", "build/"}), listing({"x.tmp"}));
  expect_ok(t.s.run({"clean", "--", "src"}), listing({"src/y.tmp"}));
  // Nothing was touched by any of it.
  EXPECT_EQ(t.s.read_file("notes.txt"), "n");
  EXPECT_TRUE(t.ops().empty());
}

TEST(Clean, ForceRemovesTheListAndRecordsABarrierEvenWhenNothingIsLeft) {
  Tree t;
  expect_ok(t.s.run({"clean", "--force"}),
            "removed 3 paths:\n  .varnignore\n  notes.txt\n  src/y.tmp\n" + kGoneLine);
  EXPECT_FALSE(fs::exists(t.s.work() / "notes.txt"));
  EXPECT_FALSE(fs::exists(t.s.work() / ".varnignore"));
  EXPECT_TRUE(fs::is_directory(t.s.work() / "src"));
  EXPECT_EQ(t.s.read_file("x.tmp"), "x");

  // With `.varnignore` gone, x.tmp and build/ are ordinary unrecorded files; -X finds nothing.
  expect_ok(t.s.run({"clean", "-X", "--force"}),
            "nothing to clean — `.varnignore` ignores no file that is not already recorded by a "
            "change\n");
  expect_ok(t.s.run({"clean", "-x", "--force"}),
            "removed 2 paths:\n  build/out.o\n  x.tmp\n" + kGoneLine);
  expect_ok(t.s.run({"clean", "--force"}),
            "nothing to clean — every file outside `.varnignore` is recorded by a change (`-x` "
            "considers the ignored files too, `-X` only them)\n");
  expect_ok(t.s.run({"clean", "-x"}),
            "nothing to clean — every file in the working tree, ignored or not, is recorded by a "
            "change\n");
  // The store and git's folder were never candidates.
  EXPECT_EQ(t.s.read_file(".git/config"), "g");
  EXPECT_EQ(t.s.read_file("src/.git/HEAD"), "g");

  const std::vector<core::OpRecord> ops = t.ops();
  ASSERT_EQ(ops.size(), 4u);
  const char* want[] = {"clean (3 path(s) removed)", "clean (0 path(s) removed)",
                        "clean (2 path(s) removed)", "clean (0 path(s) removed)"};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].kind, "clean");
    EXPECT_EQ(ops[i].description, want[i]);
    EXPECT_TRUE(ops[i].barrier);
  }
}

TEST(Clean, PathsLimitTheRunAndAnEmptyAnswerIsRefused) {
  Tree t;
  // PATH words are read from the current directory.
  const Result from_src = t.s.run({"clean", "--", "y.tmp"}, {}, "src");
  EXPECT_EQ(from_src.out, listing({"src/y.tmp"}));
  EXPECT_EQ(from_src.status, 0);
  expect_ok(t.s.run({"clean", "--path", "notes.txt"}), listing({"notes.txt"}));
  expect_refused(t.s.run({"clean", "--", "build", "nothing-here"}),
                 refusal("pathspec 'build', 'nothing-here' matched no path — an empty answer "
                         "here would read exactly like a clean one, so it is refused rather than "
                         "printed"));
  expect_refused(t.s.run({"clean", "--force", "--", "nothing-here"}),
                 refusal("pathspec 'nothing-here' matched no path — an empty answer here would "
                         "read exactly like a clean one, so it is refused rather than printed"));
  EXPECT_TRUE(t.ops().empty());
}

TEST(Clean, RefusalsComeBeforeAnythingIsRead) {
  Session s;  // no repository at all: every refusal is about the words
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"clean", "-x", "-X"},
       "-x and -X ask for different sets: -x adds the ignored files to the unrecorded ones, -X "
       "removes ONLY the ignored ones. Give one or neither."},
      {{"clean", "-n", "--force"},
       "-n and --force contradict each other: -n is a listing (and is already what a bare `varn "
       "clean` does), --force is the removal. Drop one — nothing is removed in the meantime."},
      {{"clean", "-e", "--force"},
       "`-e` takes an ignore PATTERN, and `--force` is a flag — a valued flag consumes the token "
       "after it, so `-e --force` would exclude a file literally named `--force` and drop the "
       "flag you typed. Write `-e <pattern>`, with any other flag ahead of it (`varn clean "
       "--force -e '*.tmp'`)."},
      {{"clean", "-e", " \t"},
       "`-e` takes an ignore pattern; an empty one matches nothing and would silently do nothing "
       "at all"},
      {{"clean", "-e", "a\nb"},
       "`-e` takes ONE ignore pattern — a newline inside it would be read as a second rule, "
       "which is not what the shell quoting you typed says. Repeat the flag instead: `-e a -e "
       "b`."},
      {{"clean", "-e", " !keep"},
       "`-e  !keep` cannot mean what it says: varn's ignore dialect has NO negation (deliberate "
       "— un-ignoring would break subtree pruning; CONTEXT.md, `.varnignore`), so this would "
       "exclude a file literally named ` !keep`. Name what you DO want removed instead: a "
       "pathspec (`varn clean -- <path>`) limits the run, and rules are first-match-wins with no "
       "way to carve one back out."},
      {{"clean", "-e"}, "-e was given without a value"},
  };
  for (const Case& c : cases) expect_refused(s.run(c.args), refusal(c.message));
}

TEST(Clean, NegationWarnsOnceAndLoopsAndOutsideLinksAreHarmless) {
  Tree t;
  t.s.write_file(".varnignore", "build/\n*.tmp\n!notes.txt\n");
  // The link's target lies beside the working directory, outside the repository.
  const fs::path secret = t.s.work().parent_path() / "secret";
  fs::create_directories(secret);
  std::ofstream(secret / "id_ed25519") << "key";
  fs::create_directory_symlink(secret, t.s.work() / "ssh");
  fs::create_directory_symlink(secret, t.s.work() / "src" / "ssh");
  // A link to a directory of the tree is never walked into: it is an unrecorded entry itself.
  fs::create_directory_symlink(".", t.s.work() / "loop");

  const Result r = t.s.run({"clean", "-x", "--force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "removed 6 paths:\n  .varnignore\n  build/out.o\n  loop\n  notes.txt\n  src/y.tmp\n"
            "  x.tmp\n" +
                kGoneLine);
  // The file is named as the repository root joined with it, and the root is "." here.
  const std::string negation =
      "./.varnignore: warning: `!notes.txt` does nothing — negation is not part of varn's ignore "
      "dialect "
      "(deliberate: un-ignoring would break subtree pruning; CONTEXT.md, `.varnignore`). "
      "`notes.txt` is ignored anyway if a broader glob matches it.\n  Did not write this line? "
      "Then this position predates the fix that removed it (#843) — catch it up (`varn adopt`, "
      "or take main's copy of `.varnignore`) rather than editing the file here, which would "
      "invent a divergence from main.\n  Did write it? Drop it: narrow the broader glob, or name "
      "the file outside it.\n";
  // One warning for both links, naming the first in path order.
  const std::string outside =
      "warning: left out 2 symbolic link(s) leading outside the working tree or into "
      "`.varn`/`.git`, the first `src/ssh`: nothing is read or removed through them, so what "
      "they point at never enters a change. Copy in what you mean to record, or list each link "
      "in `.varnignore` (the first as `src/ssh/`) to silence this.\n";
  EXPECT_EQ(r.err, negation + outside);
  EXPECT_TRUE(fs::exists(secret / "id_ed25519"));
  EXPECT_TRUE(fs::is_symlink(t.s.work() / "ssh"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.s.work() / "loop")));
  EXPECT_TRUE(fs::is_directory(t.s.work() / "src"));

  // The rule the warning gives silences it, for a link to a directory as for any other.
  t.s.write_file(".varnignore", "src/ssh/\nssh\n");
  const Result quiet = t.s.run({"clean"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, listing({".varnignore"}));
}

TEST(Clean, EntriesThatAreNoFileAreListedAndRemovedAsThemselves) {
  Tree t;
  const fs::path work = t.s.work();
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0644), 0);
  fs::create_symlink("gone", work / ".#notes.txt");  // an editor's lock
  t.s.write_file("bad\xff name", "b");
  const std::string listed =
      "would remove 6 paths no change records:\n  .#notes.txt\n  .varnignore\n"
      "  bad\xef\xbf\xbd name\n  notes.txt\n  pipe\n  src/y.tmp\n" +
      kKeepLine;
  expect_ok(t.s.run({"clean"}), listed);
  expect_ok(t.s.run({"clean", "--force"}),
            "removed 6 paths:\n  .#notes.txt\n  .varnignore\n  bad\xef\xbf\xbd name\n"
            "  notes.txt\n  pipe\n  src/y.tmp\n" +
                kGoneLine);
  for (const char* gone : {"pipe", ".#notes.txt", "bad\xff name", "notes.txt"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / gone))) << gone;
  }
}

// A FIFO where a rule file belongs hung every verb, and a link to a device grew without end; one
// bad byte dropped every rule, so `--force` removed what the file ignores.
TEST(Clean, RuleFilesThatAreNoFileAreRefusedAndABadByteSpoilsOnlyItsLine) {
  Tree t;
  const fs::path work = t.s.work();
  t.s.write_file(".varnignore", "build/\n\xff\n*.tmp\n");
  expect_ok(t.s.run({"clean"}), listing({".varnignore", "notes.txt", "src/y.tmp"}));
  expect_ok(t.s.run({"clean", "-X"}), listing({"build/out.o", "x.tmp"}));

  // Read as no rule, either would have let `clean -X` see nothing to do and a capture record
  // what the rules keep out: refused by name, with nothing removed.
  fs::remove(work / ".varnignore");
  ASSERT_EQ(::mkfifo((work / ".varnignore").c_str(), 0644), 0);
  expect_refused(t.s.run({"clean", "-x", "--force"}),
                 refusal("read ./.varnignore: not a regular file"));
  fs::remove(work / ".varnignore");
  fs::create_symlink("/dev/zero", work / ".varnignore");
  expect_refused(t.s.run({"clean", "-X"}), refusal("read ./.varnignore: not a regular file"));
  EXPECT_TRUE(fs::exists(work / "notes.txt"));

  fs::remove(work / ".varnignore");
  ASSERT_EQ(::mkfifo((work / ".varn" / "view").c_str(), 0644), 0);
  expect_refused(t.s.run({"clean"}), refusal("read ./.varn/view: not a regular file"));
  fs::remove(work / ".varn" / "view");
  expect_ok(t.s.run({"clean"}), listing({"build/out.o", "notes.txt", "src/y.tmp", "x.tmp"}));
}

}  // namespace
}  // namespace varn::test
