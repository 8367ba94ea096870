// Annotating a file as a user does: each line with the change and author that last modified it,
// in the three output shapes, narrowed by `-L`, cut by `--since`, passing over ignored changes,
// and the files that have no readable lines. Refusals that need no repository are shown outside
// one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// alice records f.txt as "a\nb\n" ("one"), then changes its second line ("two").
struct BlameRepo {
  Session s;
  LoggedVersion one, two;
  // The author's key as the porcelain and JSON output spell it.
  std::string key;

  // The checks are `EXPECT_` because the `ASSERT_` macros cannot be used in a constructor. A
  // failed step is reported, but the test body still runs.
  BlameRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("f.txt", "a\nb\n");
    EXPECT_EQ(s.run({"new", "-m", "one"}).status, 0);
    // Only the second line differs, so each of the two lines is charged to a change of its own.
    s.write_file("f.txt", "a\nB\n");
    EXPECT_EQ(s.run({"new", "-m", "two"}).status, 0);
    auto logged = logged_versions(s);
    one = logged["one"];
    two = logged["two"];
    const Result porcelain = s.run({"blame", "f.txt", "--porcelain"});
    const std::vector<std::string> lines = text_lines(porcelain.out);
    // The first line of porcelain is the `B` header, so the first row is `lines[1]`, and its field
    // 4, counted from 0, is the key. If the command printed no row, the key stays empty and the
    // test that checks its length stops there.
    if (lines.size() > 1) key = tab_fields(lines[1]).at(4);
  }

  // Builds one porcelain row. Fields are parted by tabs with the text last, and `-` stands for no
  // flags.
  std::string l_row(int line, const LoggedVersion& v, const std::string& flags,
                    const std::string& text) const {
    return "L\t" + std::to_string(line) + "\t" + v.change + "\t" + v.version + "\t" + key + "\t" +
           flags + "\t" + text + "\n";
  }
};

TEST(Blame, AnnotatesEachLineWithTheChangeThatLastModifiedIt) {
  BlameRepo h;
  const std::string l1 = change_handle(h.one.change);
  const std::string l2 = change_handle(h.two.change);
  // The key was read from blame's own output, so comparing rows with it proves little until its
  // form has been checked.
  ASSERT_EQ(h.key.size(), 64u);

  expect_ok(h.s.run({"blame", "f.txt"}),
            l1 + " alice             1) a\n" + l2 + " alice             2) B\n");
  // The header names the change the file was blamed at, here `two`, even where rows below it
  // belong to `one`.
  const std::string header = "B\tf.txt\t" + h.two.change + "\t" + h.two.version + "\t-\n";
  expect_ok(h.s.run({"blame", "f.txt", "--porcelain"}),
            header + h.l_row(1, h.one, "-", "a") + h.l_row(2, h.two, "-", "B"));
  // `flags` is put between the brackets as it stands, so an empty string gives an empty array and
  // a real flag would need its own quotes.
  const auto json_line = [&](int line, const LoggedVersion& v, const std::string& flags,
                             const std::string& text) {
    return "{\"line\":" + std::to_string(line) + ",\"change\":\"" + v.change + "\",\"version\":\"" +
           v.version + "\",\"author\":\"" + h.key + "\",\"name\":\"alice\",\"flags\":[" + flags +
           "],\"text\":\"" + text + "\"}";
  };
  expect_ok(h.s.run({"blame", "f.txt", "--json"}),
            "{\"contract\":14,\"path\":\"f.txt\",\"change\":\"" + h.two.change +
                "\",\"version\":\"" + h.two.version + "\",\"flags\":[],\"lines\":[" +
                json_line(1, h.one, "", "a") + "," + json_line(2, h.two, "", "B") + "]}\n");

  // Both ends of the range are included, and the row keeps its line number in the file, 2, instead
  // of counting from 1.
  expect_ok(h.s.run({"blame", "f.txt", "-L", "2,2"}), l2 + " alice             2) B\n");
  // No working change to name: `@` falls back to HEAD, and naming a change works alike.
  expect_ok(h.s.run({"blame", "f.txt", "HEAD~1"}),
            l1 + " alice             1) a\n" + l1 + " alice             2) b\n");

  // Every change was authored before the bound: the walk stops at the newest change point.
  expect_ok(h.s.run({"blame", "f.txt", "--since", "2030-01-01"}),
            "^" + l2 + " alice             1) a\n^" + l2 + " alice             2) B\n");
  expect_ok(h.s.run({"blame", "f.txt", "--since", "2030-01-01", "--porcelain"}),
            header + h.l_row(1, h.two, "boundary", "a") + h.l_row(2, h.two, "boundary", "B"));

  // Ignoring the newest change charges its line to the next older one.
  const std::string displaced =
      l1 + " alice             1) a\n~" + l1 + " alice             2) B\n";
  expect_ok(h.s.run({"blame", "f.txt", "--ignore-rev", "HEAD"}), displaced);
  // The comment and the blank line are passed over, and the spaces around `HEAD` are trimmed. The
  // list lies beside the working tree, so it does not become a file in it.
  h.s.write_file("../ignore-list", "# a reformatting change\n\n  HEAD  \n");
  expect_ok(h.s.run({"blame", "f.txt", "--ignore-revs-file", "../ignore-list"}), displaced);
  // The short handle printed by blame itself works as a selector. In porcelain the `~` becomes the
  // flag `displaced`.
  expect_ok(h.s.run({"blame", "f.txt", "--ignore-rev", l2, "--porcelain"}),
            header + h.l_row(1, h.one, "-", "a") + h.l_row(2, h.one, "displaced", "B"));

  // An ignore list that names nothing, or a blamed revset that names several changes, is refused
  // rather than read as if it had named what was meant.
  expect_refused(h.s.run({"blame", "f.txt", "--ignore-rev", "description(nothing)"}),
                 refusal("revset 'description(nothing)' named no change — an empty answer here "
                         "would leave the annotation with nothing ignored while reading as though "
                         "a revision had been, so it is refused rather than printed"));
  // `all()` names both changes, and blame can only describe the file at one.
  const Result several = h.s.run({"blame", "f.txt", "all()"});
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(several.err.find("`varn blame` annotates ONE file as of ONE change"), std::string::npos)
      << several.err;
}

TEST(Blame, WhiteSpaceOnlyChangesPassWithW) {
  BlameRepo h;
  h.s.write_file("f.txt", "    a\nB\n");
  ASSERT_EQ(h.s.run({"new", "-m", "indent"}).status, 0);
  const std::string l1 = change_handle(h.one.change);
  const std::string l3 = change_handle(logged_versions(h.s)["indent"].change);
  const std::string l2 = change_handle(h.two.change);
  expect_ok(h.s.run({"blame", "f.txt"}),
            l3 + " alice             1)     a\n" + l2 + " alice             2) B\n");
  expect_ok(h.s.run({"blame", "f.txt", "-w"}),
            l1 + " alice             1)     a\n" + l2 + " alice             2) B\n");
}

TEST(Blame, AFunctionNamePicksItsDefinitionLines) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("m.c",
               "#include <stdio.h>\n"
               "\n"
               "static int mainly(void);\n"
               "int main(void) {\n"
               "  puts(\"hi\");\n"
               "  return 0;\n"
               "}\n"
               "int mainly(void) { return 1; }\n");
  ASSERT_EQ(s.run({"new", "-m", "c"}).status, 0);
  const std::string l = change_handle(logged_versions(s)["c"].change);
  expect_ok(s.run({"blame", "m.c", "-L", ":main"}),
            l + " alice             4) int main(void) {\n" + l +
                " alice             5)   puts(\"hi\");\n" + l +
                " alice             6)   return 0;\n" + l + " alice             7) }\n");
  // A mere beginning of a name finds nothing, even though three lines contain `mai`.
  expect_refused(s.run({"blame", "m.c", "-L", ":mai"}),
                 refusal("`-L :mai` found no definition line naming `mai` — a definition line is "
                         "one starting at column 0 with a letter, `_` or `$`"));
}

TEST(Blame, FilesWithoutReadableLinesAreASuccess) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The attribute puts `later.txt` under an embargo, which seals it even to alice, who recorded
  // it.
  s.write_file(".varnattributes", "later.txt embargoed=1900000000\n");
  s.write_file("later.txt", "not yet\n");
  s.write_file("empty.txt", "");
  ASSERT_EQ(s.run({"new", "-m", "files"}).status, 0);
  const LoggedVersion files = logged_versions(s)["files"];

  expect_ok(s.run({"blame", "empty.txt"}), "empty.txt is empty at the blamed change\n");
  // An empty file is reported before the range is looked at, so `5,9` is not refused here. For a
  // file that has lines, the last check below shows the refusal.
  expect_ok(s.run({"blame", "empty.txt", "--porcelain", "-L", "5,9"}),
            "B\tempty.txt\t" + files.change + "\t" + files.version + "\tempty\n");
  expect_ok(s.run({"blame", "empty.txt", "--json"}),
            "{\"contract\":14,\"path\":\"empty.txt\",\"change\":\"" + files.change +
                "\",\"version\":\"" + files.version + "\",\"flags\":[\"empty\"],\"lines\":[]}\n");

  expect_ok(s.run({"blame", "later.txt"}),
            "later.txt is sealed to alice at the blamed change — no readable lines to annotate\n");
  // Scripts learn the reason from the flag in the header, which stands alone without any rows.
  expect_ok(s.run({"blame", "later.txt", "--porcelain"}),
            "B\tlater.txt\t" + files.change + "\t" + files.version + "\tsealed\n");

  // A path the change does not hold is an error, unlike a file that is there but has no lines to
  // show.
  expect_refused(s.run({"blame", "gone.txt"}),
                 refusal("gone.txt is not present at the blamed change — nothing to annotate"));
  s.write_file("two.txt", "x\ny\n");
  ASSERT_EQ(s.run({"new", "-m", "two lines"}).status, 0);
  // The file has two lines, so a range starting at 3 has nothing to show.
  expect_refused(s.run({"blame", "two.txt", "-L", "3,4"}),
                 refusal("`-L 3,4` starts past the end of the file, which has 2 line(s)"));
}

TEST(Blame, RefusesBadWordsBeforeLookingForARepository) {
  Session s;  // no repository anywhere
  s.write_file("ignore-list", "# comment\n\nHEAD extra\n");
  // The byte 0xff cannot occur in valid UTF-8.
  s.write_file("bad-utf8", "\xff\n");
  s.write_file("escape-list", "\x1b]0;x\x07 HEAD\n");
  const std::string neither =
      "`-L` takes `<start>,<end>` (1-based, inclusive) or `:<funcname>`, and `a,b` is neither";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases with `-w` show that a flag is not swallowed as the value of the option before it.
  // The date `2024-02-30` has the right shape but names a day that does not exist, even in a leap
  // year.
  const std::vector<Case> cases = {
      {{"blame"}, "usage: varn blame <path> [<selector>]"},
      {{"blame", "f.txt", "-L", "0,5"}, "`-L` line numbers are 1-based, so 0 is not a line"},
      {{"blame", "f.txt", "-L", "5,3"}, "`-L 5,3` ends before it starts"},
      {{"blame", "f.txt", "-L", "a,b"}, neither},
      {{"blame", "f.txt", "-L", "-w"},
       "`-L` takes a value, and `-w` is a flag — write `-L <value>`, with any other flag ahead "
       "of it (`varn blame -w -L <value>`)"},
      {{"blame", "f.txt", "--since", "2024-02-30"},
       "`--since` takes a UTC calendar day spelled `YYYY-MM-DD`, and `2024-02-30` is not one"},
      {{"blame", "f.txt", "--ignore-rev", "-w"},
       "`--ignore-rev` takes a change selector, and `-w` is a flag — write `--ignore-rev "
       "<selector>`"},
      {{"blame", "f.txt", "--ignore-revs-file", "missing"},
       "`--ignore-revs-file missing` could not be read (No such file or directory) — refusing "
       "rather than annotating as if nothing were to be ignored"},
      {{"blame", "f.txt", "--ignore-revs-file", "bad-utf8"},
       "`--ignore-revs-file bad-utf8` could not be read (stream did not contain valid UTF-8) — "
       "refusing rather than annotating as if nothing were to be ignored"},
      {{"blame", "f.txt", "--ignore-revs-file", "ignore-list"},
       "ignore-list:3: `HEAD extra` is not a change selector — one selector per line, `#` for a "
       "comment"},
      // A file is outside input: its control characters come back as their pictures.
      {{"blame", "f.txt", "--ignore-revs-file", "escape-list"},
       "escape-list:1: `\u241b]0;x\u2407 HEAD` is not a change selector — one selector per line, "
       "`#` for a comment"},
  };
  for (const Case& c : cases) expect_refused(s.run(c.args), refusal(c.message));
}

TEST(Blame, ControlCharactersAreCagedOnlyForPeople) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The line holds an escape character and a tab, which the three output shapes treat differently.
  s.write_file("esc.txt", "x\x1b[2J\ty\n");
  ASSERT_EQ(s.run({"new", "-m", "esc"}).status, 0);
  const LoggedVersion esc = logged_versions(s)["esc"];
  // For people the escape is replaced by its picture, so a terminal does not act on it, while the
  // tab is kept.
  expect_ok(s.run({"blame", "esc.txt"}),
            change_handle(esc.change) + " alice             1) x\u241b[2J\ty\n");
  const Result porcelain = s.run({"blame", "esc.txt", "--porcelain"});
  ASSERT_EQ(porcelain.status, 0);
  // Porcelain gives the bytes unchanged. The text is the last field, so a tab inside it cannot
  // shift the fields before it.
  EXPECT_TRUE(porcelain.out.ends_with("\t-\tx\x1b[2J\ty\n")) << porcelain.out;
  const Result json = s.run({"blame", "esc.txt", "--json"});
  // JSON keeps both characters too, written as escapes that a parser turns back into the original
  // bytes.
  EXPECT_TRUE(json.out.ends_with("\"text\":\"x\\u001b[2J\\ty\"}]}\n")) << json.out;
}

TEST(Blame, VersionsTooLargeToMatchEndTheWalkWithANote) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const auto [older, newer] = unmatchable_texts();
  s.write_file("big.txt", older);
  ASSERT_EQ(s.run({"new", "-m", "old"}).status, 0);
  s.write_file("big.txt", newer);
  ASSERT_EQ(s.run({"new", "-m", "new"}).status, 0);
  auto logged = logged_versions(s);
  // Each version has 100001 lines, so the range starts on the last line and its end lies beyond
  // the file. The end is cut to fit instead of refused, which leaves one row below the header.
  const Result blamed = s.run({"blame", "big.txt", "--porcelain", "-L", "100001,100100"});
  EXPECT_EQ(blamed.status, 0);
  const std::vector<std::string> rows = text_lines(blamed.out);
  ASSERT_EQ(rows.size(), 2u) << blamed.out;
  const std::vector<std::string> row = tab_fields(rows[1]);
  // Field 3 is the version and field 5 the flags. The line is charged to the newer version, where
  // the walk had to stop, and `boundary` says that its origin may lie further back.
  EXPECT_EQ(row.at(3), logged["new"].version);
  EXPECT_EQ(row.at(5), "boundary");
  // The note goes to the error stream and the status stays 0, so the porcelain output remains
  // whole for a script to read.
  EXPECT_EQ(blamed.err, "varn: big.txt: versions " + logged["new"].version.substr(0, 8) +
                            " (100001 lines) and " + logged["old"].version.substr(0, 8) +
                            " (100001 lines) differ too widely to match line by line — the lines "
                            "still unattributed there are marked boundary at " +
                            logged["new"].version.substr(0, 8) + "\n");
}

}  // namespace
}  // namespace varn::test
