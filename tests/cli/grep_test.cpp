// `varn grep` as a user runs it: its refusals, the rows it prints at one change and across a
// revset, what it does with content it cannot open, binary content and hostile text, and that it
// leaves the repository as it found it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Expected when no pattern is given: for a bare `grep`, and for `grep -i -- ten.txt`, where the
// word after `--` is a path and so cannot supply the pattern. It is compared byte for byte, so an
// option added to the usage text must be added here too.
const std::string kGrepUsage =
    "usage: varn grep [-i] [-v] [-w] [-n] [-l] [-E|-F] [-C <n>] [-A <n>] [-B <n>] <pattern> "
    "[<selector>] [--path <p>] [-- <path>...]";

// The value is echoed as the user typed it. A trailing `-A` with no token after it is reported as
// the empty value, so its text has the same form as that of an explicit `-C ""`: "wants a number
// of lines, not ''".
std::string grep_count_refusal(const std::string& flag, const std::string& value) {
  return refusal(flag + " wants a number of lines, not '" + value +
                 "' — a valued flag consumes the token after it, so `" + flag +
                 " <n>` must carry its count");
}

// One finalized change recording three texts and a binary file.
struct GrepRepo {
  Session s;
  // The checks here are EXPECT_*, because a fatal ASSERT_* returns from the enclosing function and
  // does not compile in a constructor. A failed setup step is reported, but the test body still
  // runs.
  GrepRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("ten.txt", "1\n2\nhit 3\n4\nhit 5\n6\n7\nhit 8\n9\n10\n");
    s.write_file("words.txt", "foo\nFoo bar\nfood\nthe foo_x\nend\r\nnaïve NAÏVE naïve\n");
    s.write_file("sub/deep.txt", "deep hit\n");
    // The explicit length of 8 keeps the NUL and what follows it; built from the literal alone,
    // the string would end after the first "hit" and the file would be plain text.
    s.write_file("bin.dat", std::string("hit\0hit\n", 8));
    s.write_file("empty.txt", "");  // no lines: never listed, even by -v
    EXPECT_EQ(s.run({"new", "-m", "texts"}).status, 0);
  }
};

// The order of the checks is under test as much as their texts, so several cases carry two
// mistakes and expect the message of the one found first. Scripts may rely on that order, and a
// reordering of the checks in the verb shows up here.
TEST(Grep, RefusesBeforeSearching) {
  {
    Session s;  // no repository: the open fails before any option is looked at
    expect_refused(s.run({"grep", "-E", "-F", "x"}),
                   refusal("not a varn repo at . or any parent directory (no .varn/). Run `varn "
                           "init` first."));
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    expect_refused(s.run({"grep", "x"}), refusal("nothing to read yet (no changes recorded)"));
  }
  GrepRepo r;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case has both a matcher conflict and a bad count, and the conflict wins. The last
  // has a broken pattern and a revset that names nothing, and the pattern wins.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold; RowsAtOnePoint
  // uses the value just below it and expects it to be accepted.
  const std::vector<Case> cases = {
      {{"grep", "-E", "-F", "-C", "x", "hit"},
       refusal("-F and -E ask for different matchers; give one or neither (fixed-string is the "
               "default)")},
      {{"grep", "-C", "x", "hit"}, grep_count_refusal("-C", "x")},
      {{"grep", "-B", "-1", "hit"}, grep_count_refusal("-B", "-1")},
      {{"grep", "-A", "+", "hit"}, grep_count_refusal("-A", "+")},
      {{"grep", "-C", "", "hit"}, grep_count_refusal("-C", "")},
      {{"grep", "hit", "-A"}, grep_count_refusal("-A", "")},
      {{"grep", "-C", "18446744073709551616", "hit"},
       grep_count_refusal("-C", "18446744073709551616")},
      // -C is read before -B, and -B before -A.
      {{"grep", "-A", "y", "-B", "x", "-C", "1", "hit"}, grep_count_refusal("-B", "x")},
      {{"grep"}, refusal(kGrepUsage)},
      {{"grep", "-i", "--", "ten.txt"}, refusal(kGrepUsage)},
      {{"grep", "hit", "HEAD..HEAD"},
       refusal("revset 'HEAD..HEAD' named no change — an empty answer here would read exactly "
               "like a search that found nothing, so it is refused rather than printed")},
      {{"grep", "hit", "--", "nope"},
       refusal("pathspec 'nope' matched no path — an empty answer here would read exactly like a "
               "clean one, so it is refused rather than printed")},
      // After "--", "-x" is a path, not a flag.
      {{"grep", "hit", "--", "-x"},
       refusal("pathspec '-x' matched no path — an empty answer here would read exactly like a "
               "clean one, so it is refused rather than printed")},
      {{"grep", "hit", "--path", "nope", "--", "none/"},
       refusal("pathspec 'nope', 'none' matched no path — an empty answer here would read "
               "exactly like a clean one, so it is refused rather than printed")},
      {{"grep", "-E", "a{1,", "HEAD..HEAD"},
       refusal("bad pattern 'a{1,': expected a number at character 5\n  -E takes a POSIX "
               "extended regular expression; drop -E for a literal search")},
  };
  // Taken after the setup and before the first refused run, so the comparison at the end shows a
  // file added, removed or rewritten by the runs in between.
  const auto before = store_file_bytes(r.s.work());
  for (const Case& c : cases) {
    const Result got = r.s.run(c.args);
    // One case is the single word `grep`, so the label is built from the number of words and the
    // last one; args[1] would not exist there.
    EXPECT_EQ(got.err, c.err) << c.args.size() << " words, last " << c.args.back();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 1);
  }
  // Neither the refusals nor a search write anything under .varn/.
  EXPECT_EQ(r.s.run({"grep", "-C", "2", "hit", "all()"}).status, 0);
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

// A matching row has colons around its line number and a context row has hyphens. A `--` row
// stands between two groups of the same file when at least one line between them is left out.
// Files come in path order, which puts sub/deep.txt before ten.txt.
TEST(Grep, RowsAtOnePoint) {
  GrepRepo r;
  const std::string ten_hits = "ten.txt:3:hit 3\nten.txt:5:hit 5\nten.txt:8:hit 8\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The binary file is neither listed nor counted, however it is asked.
      {{"grep", "hit"}, "sub/deep.txt:1:deep hit\n" + ten_hits},
      {{"grep", "-n", "hit", "HEAD"}, "sub/deep.txt:1:deep hit\n" + ten_hits},
      {{"grep", "-l", "hit"}, "sub/deep.txt\nten.txt\n"},
      {{"grep", "foo"}, "words.txt:1:foo\nwords.txt:3:food\nwords.txt:4:the foo_x\n"},
      {{"grep", "-i", "foo"},
       "words.txt:1:foo\nwords.txt:2:Foo bar\nwords.txt:3:food\nwords.txt:4:the foo_x\n"},
      {{"grep", "-w", "-i", "foo"}, "words.txt:1:foo\nwords.txt:2:Foo bar\n"},
      {{"grep", "-v", "o", "--path", "words.txt"},
       "words.txt:5:end\nwords.txt:6:naïve NAÏVE naïve\n"},
      {{"grep", "-A", "+1", "hit", "--", "ten.txt"},
       "ten.txt:3:hit 3\nten.txt-4-4\nten.txt:5:hit 5\nten.txt-6-6\n--\nten.txt:8:hit 8\n"
       "ten.txt-9-9\n"},
      {{"grep", "-C", "1", "hit", "--", "ten.txt"},
       "ten.txt-2-2\nten.txt:3:hit 3\nten.txt-4-4\nten.txt:5:hit 5\nten.txt-6-6\nten.txt-7-7\n"
       "ten.txt:8:hit 8\nten.txt-9-9\n"},
      {{"grep", "-C", "3", "-B", "0", "hit", "--", "ten.txt"},
       "ten.txt:3:hit 3\nten.txt-4-4\nten.txt:5:hit 5\nten.txt-6-6\nten.txt-7-7\n"
       "ten.txt:8:hit 8\nten.txt-9-9\nten.txt-10-10\n"},
      {{"grep", "-A", "18446744073709551615", "hit 8", "--", "ten.txt"},
       "ten.txt:8:hit 8\nten.txt-9-9\nten.txt-10-10\n"},
      {{"grep", "-B", "18446744073709551615", "hit 3", "--", "ten.txt"},
       "ten.txt-1-1\nten.txt-2-2\nten.txt:3:hit 3\n"},
      // A separator never joins two paths' rows.
      {{"grep", "-C", "1", "deep", "--path", "sub", "--", "ten.txt"}, "sub/deep.txt:1:deep hit\n"},
      {{"grep", "", "--", "ten.txt"}, ""},
      {{"grep", "-v", "", "--", "sub"}, "sub/deep.txt:1:deep hit\n"},
      {{"grep", "-v", "-l", "", "--", "empty.txt", "sub"}, "sub/deep.txt\n"},
      {{"grep", "nothing like it"}, ""},
      // The recorded CR is part of the line, so `end$` misses it; the printed text drops it.
      {{"grep", "-E", "end$"}, ""},
      {{"grep", "-E", "end.$"}, "words.txt:5:end\n"},
      // -i folds ASCII only: Ï is left alone.
      {{"grep", "-i", "naïve naïve"}, ""},
      {{"grep", "-i", "NAÏVE"}, "words.txt:6:naïve NAÏVE naïve\n"},
      {{"grep", "-E", "na.ve"}, ""},
      {{"grep", "-E", "-w", "na..ve"}, "words.txt:6:naïve NAÏVE naïve\n"},
      {{"grep", "-E", "-i", "naÏve naïve"}, "words.txt:6:naïve NAÏVE naïve\n"},
  };
  for (const Case& c : cases) {
    const Result got = r.s.run(c.args);
    EXPECT_EQ(got.out, c.out) << c.args[1] << " ... " << c.args.back();
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
}

// Path arguments are resolved from `sub`, so `deep.txt` means sub/deep.txt and `../ten.txt` means
// the file at the top. The printed paths still start at the repository root.
TEST(Grep, PathsAreReadFromTheDirectoryTheUserStandsIn) {
  GrepRepo r;
  const Result got = r.s.run({"grep", "hit", "--", "deep.txt", "../ten.txt"}, {}, "sub");
  EXPECT_EQ(got.out,
            "sub/deep.txt:1:deep hit\nten.txt:3:hit 3\nten.txt:5:hit 5\nten.txt:8:hit 8\n");
  // The note about the repository found above goes to stderr, which is why expect_ok cannot be
  // used here. canonical() resolves symbolic links, as the temporary directory may itself be
  // reached through one.
  EXPECT_EQ(got.err,
            "repo: " + std::filesystem::canonical(r.s.work()).string() + " (found from sub)\n");
  EXPECT_EQ(got.status, 0);
}

TEST(Grep, RowsAcrossARevsetReadEachObjectOnce) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "foo one\n");
  s.write_file("b.txt", "same foo\n");
  s.write_file("copy.txt", "same foo\n");  // the same object under two paths
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  s.write_file("a.txt", "foo two\nfoo again\n");
  ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
  auto versions = logged_versions(s);
  // The revset column is the first eight hex digits of the version. The same prefix also serves as
  // a selector further down.
  const std::string first = versions["first"].version.substr(0, 8);
  const std::string second = versions["second"].version.substr(0, 8);

  expect_ok(s.run({"grep", "foo", "all()"}),
            first + ":a.txt:1:foo one\n" + first + ":b.txt:1:same foo\n" + first +
                ":copy.txt:1:same foo\n" + second + ":a.txt:1:foo two\n" + second +
                ":a.txt:2:foo again\n" + second + ":b.txt:1:same foo\n" + second +
                ":copy.txt:1:same foo\n");
  expect_ok(s.run({"grep", "-l", "foo", "all()", "--", "a.txt"}),
            first + ":a.txt\n" + second + ":a.txt\n");
  // A revset naming one change still prints its column; a point selector does not.
  expect_ok(s.run({"grep", "again", second}), "a.txt:2:foo again\n");
  // The range leaves its start out, so it names just the second change, yet the row keeps the
  // version column because the selector is a revset.
  expect_ok(s.run({"grep", "again", first + ".."}), second + ":a.txt:2:foo again\n");
  expect_ok(s.run({"grep", "-C", "1", "again", "all()"}),
            second + ":a.txt-1-foo two\n" + second + ":a.txt:2:foo again\n");
}

TEST(Grep, SealedContentIsCountedNotRefused) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // Two kinds of sealing are set up: an embargo that ends at a given time, and a restriction to
  // bob that leaves alice out for good. The attributes file is recorded and searched too, so its
  // text must not contain "hit".
  s.write_file(".varnattributes", "later.txt embargoed=1900000000\nbob.txt restricted=bob\n");
  s.write_file("later.txt", "later hit\n");
  s.write_file("bob.txt", "bob hit\n");
  s.write_file("open.txt", "open hit\n");
  ASSERT_EQ(s.run({"new", "-m", "one", "--allow-lockout", "bob.txt"}).status, 0);
  // The note about skipped paths is part of stdout and comes after the rows, and the status stays
  // 0.
  expect_ok(s.run({"grep", "hit"}),
            "open.txt:1:open hit\n(2 sealed path(s) skipped — not readable by alice)\n");
  // A search that finds nothing still reports what it could not read.
  expect_ok(s.run({"grep", "-l", "absent", "--", "later.txt"}),
            "(1 sealed path(s) skipped — not readable by alice)\n");
  // Once the embargo's time has come, the same content is read.
  s.set_env("VARN_CLOCK", "1900000001");
  // The count falls from two to one: the clock opens later.txt but has no effect on the
  // restriction of bob.txt.
  expect_ok(s.run({"grep", "hit"}),
            "later.txt:1:later hit\nopen.txt:1:open hit\n(1 sealed path(s) skipped — not "
            "readable by alice)\n");
}

// The middle version has no match in open.txt and so prints no row, but its sealed later.txt is
// still counted, which gives three rather than two.
TEST(Grep, UnreadableOccurrencesCountPerVersion) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "later.txt embargoed=1900000000\n");
  s.write_file("later.txt", "later hit\n");
  s.write_file("open.txt", "open hit\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  s.write_file("open.txt", "open 2\n");
  ASSERT_EQ(s.run({"new", "-m", "two"}).status, 0);
  s.write_file("open.txt", "open hit again\n");
  ASSERT_EQ(s.run({"new", "-m", "three"}).status, 0);
  auto versions = logged_versions(s);
  // One object the three versions carry: read once, counted three times.
  expect_ok(s.run({"grep", "-l", "hit", "all()"}),
            versions["one"].version.substr(0, 8) + ":open.txt\n" +
                versions["three"].version.substr(0, 8) +
                ":open.txt\n(3 sealed path(s) skipped — not readable by alice)\n");
}

// Control bytes that could drive a terminal are replaced by visible symbols, in the file name as
// well as in the text: ESC becomes U+241B and BEL U+2407. The lone byte 0x9b is not valid UTF-8
// and becomes U+FFFD. A tab is printed as it is, and the carriage return before the newline is
// dropped.
TEST(Grep, HostileTextAndPathsAreCaged) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The literal is split after \x9b because a hex escape takes as many hex digits as follow it,
  // and the `c` of "c hit" would be read as one more. `\there` is a tab followed by "here".
  s.write_file("e\x1b[2Jvil.txt",
               "\x1b]0;owned\x07 hit\there\r\n\x9b"
               "c hit\n");
  ASSERT_EQ(s.run({"new", "-m", "hostile"}).status, 0);
  expect_ok(s.run({"grep", "hit"}),
            "e\xe2\x90\x9b[2Jvil.txt:1:\xe2\x90\x9b]0;owned\xe2\x90\x87 hit\there\n"
            "e\xe2\x90\x9b[2Jvil.txt:2:\xef\xbf\xbd"
            "c hit\n");
}

}  // namespace
}  // namespace varn::test
