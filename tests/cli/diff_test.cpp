// `varn diff` as a user runs it: the path list, the content and stat views, the porcelain and
// JSON rows with their disclosure tally, the refusals of its words, and the sides of a recorded
// conflict.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::test {
namespace {

// "<prefix>1\n" … "<prefix><n>\n".
std::string diff_lines(int n, std::string_view prefix = "line") {
  // Every line ends in a newline, so the text has exactly n lines: diff_lines(2, "x") gives
  // "x1\nx2\n", and n of 0 gives an empty string.
  std::string out;
  for (int k = 1; k <= n; ++k) out += std::string(prefix) + std::to_string(k) + "\n";
  return out;
}

// The lines of the text, each cut at its tabs.
std::vector<std::vector<std::string>> diff_porcelain_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  // Text that ends in a newline stops here without adding an empty last row, so the row count
  // equals the number of lines printed.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Starting with one empty field keeps empty columns in place: "a\t\tb" gives three fields, the
    // middle one empty, and a trailing tab gives an empty last field.
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == '\t') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    rows.push_back(std::move(fields));
    // An unterminated last line ends the loop here. Without this, npos + 1 would wrap to 0 and the
    // scan would start over without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows;
}

// A repository whose one finalized change records a.txt (40 lines), b.bin and gone.txt.
struct DiffRepo {
  Session s;
  DiffRepo() {
    // The constructor uses EXPECT because the ASSERT macros return from the function they stand
    // in, which a constructor does not allow. A failed setup is therefore reported, but the test
    // body still runs.
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", diff_lines(40));
    // The explicit length keeps the zero byte inside the string; the views below report this file
    // as binary.
    s.write_file("b.bin", std::string("x\0y", 3));
    s.write_file("gone.txt", "bye\n");
    const Result r = s.run({"new", "-m", "first"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(Diff, RefusesTheWordsItCannotServe) {
  DiffRepo h;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"diff", "--content", "--stat"},
       refusal("varn diff: --content and --stat are separate views; pass one")},
      // The machine modes do not lift the separate-views refusal.
      {{"diff", "--content", "--stat", "--porcelain"},
       refusal("varn diff: --content and --stat are separate views; pass one")},
  };
  for (const Case& c : cases) {
    expect_refused(h.s.run(c.args), c.err);
  }
  // With --conflict, a positional word is refused by the frame before the verb runs.
  const Result extra = h.s.run({"diff", "--conflict", "a.txt", "HEAD"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.out, "");
  // Only the start of the message is matched; whatever follows it is free to change.
  EXPECT_TRUE(
      extra.err.starts_with("varn: unexpected argument 'HEAD' — `varn diff --conflict` "
                            "takes no positional arguments"))
      << extra.err;

  // A revset naming two changes as the old end.
  h.s.write_file("a.txt", "changed\n");
  // The fixture has one change, so this second one is what makes all() name more than one.
  ASSERT_EQ(h.s.run({"new", "-m", "second"}).status, 0);
  const Result two = h.s.run({"diff", "all()"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("— `varn diff` compares ONE change at each endpoint (name the second as "
                         "the second argument, not as a second member), so it takes ONE."),
            std::string::npos)
      << two.err;
}

TEST(Diff, CleanTreeSaysNoChangesInEveryShape) {
  DiffRepo h;
  expect_ok(h.s.run({"diff"}), "no changes\n");
  expect_ok(h.s.run({"diff", "--content"}), "no changes\n");
  expect_ok(h.s.run({"diff", "--stat"}), "no changes\n");
  // Porcelain closes with a tally row even when there are no paths. After the percent sign come
  // clear, restricted, embargoed and unreadable, in the order of the JSON disclosure object.
  expect_ok(h.s.run({"diff", "--porcelain"}), "%\t0\t0\t0\t0\n");
  expect_ok(h.s.run({"diff", "--json", "--content"}),
            "{\"contract\":14,\"rows\":[],\"disclosure\":{\"clear\":0,\"restricted\":0,"
            "\"embargoed\":0,\"unreadable\":0}}\n");
}

TEST(Diff, EditsOnDiskInEachView) {
  DiffRepo h;
  // Lines 5 and 9 lie close enough for one hunk; line 30 gets its own.
  std::string edited;
  for (int k = 1; k <= 40; ++k) {
    // Three lines change in place, so the file keeps its 40 lines and the hunk headers below show
    // equal lengths on both sides.
    edited += (k == 5 || k == 9 || k == 30 ? "LINE" : "line") + std::to_string(k) + "\n";
  }
  h.s.write_file("a.txt", edited);
  // The last byte changes but the size stays at 3, so the edit cannot be seen from the file size
  // alone.
  h.s.write_file("b.bin", std::string("x\0z", 3));
  std::filesystem::remove(h.s.work() / "gone.txt");
  h.s.write_file("new.txt", "fresh\n");
  // Taken after the edits and before the first diff, so the comparison at the end covers each run
  // in between.
  const std::string cache_before = h.s.read_file(".varn/stat-cache");

  // Rows come in path order, with edits, removals and additions mixed rather than grouped by
  // class.
  expect_ok(h.s.run({"diff"}),
            "  M  a.txt                  internal\n"
            "  M  b.bin                  internal\n"
            "  -  gone.txt               internal\n"
            "  +  new.txt                internal\n");
  // The pathspec narrows, from any directory.
  h.s.make_dir("sub");
  // The pathspec is resolved from sub, but the row still names the path from the top of the
  // repository.
  const Result narrowed = h.s.run({"diff", "--", "../a.txt"}, {}, "sub");
  EXPECT_EQ(narrowed.out, "  M  a.txt                  internal\n");
  EXPECT_EQ(narrowed.status, 0) << narrowed.err;

  const Result content = h.s.run({"diff", "--content"});
  EXPECT_EQ(content.status, 0) << content.err;
  EXPECT_NE(content.out.find("  M  a.txt                  internal\n"
                             "    @@ -2,11 +2,11 @@\n     line2\n     line3\n     line4\n"
                             "    -line5\n    +LINE5\n     line6\n     line7\n     line8\n"
                             "    -line9\n    +LINE9\n     line10\n     line11\n     line12\n"
                             "    @@ -27,7 +27,7 @@\n"),
            std::string::npos)
      << content.out;
  EXPECT_NE(content.out.find("  M  b.bin                  internal\n"
                             "    binary files differ (3 bytes → 3 bytes)\n"),
            std::string::npos)
      << content.out;

  // The totals add up the counted rows: 3 + 0 + 1 insertions and 3 + 1 + 0 deletions. b.bin has no
  // line counts, so it is among the 4 paths but not in the sums, and the last line says so.
  expect_ok(h.s.run({"diff", "--stat"}),
            "  M  a.txt                  internal   +3 -3\n"
            "  M  b.bin                  internal   binary (3 bytes → 3 bytes)\n"
            "  -  gone.txt               internal   +0 -1\n"
            "  +  new.txt                internal   +1 -0\n"
            "4 paths changed, 4 insertions, 4 deletions; 1 not line-counted, so the totals are "
            "partial\n");

  // Every machine shape is the rows, whatever view was asked for.
  const Result porcelain = h.s.run({"diff", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_EQ(h.s.run({"diff", "--porcelain", "--stat"}).out, porcelain.out);
  const auto rows = diff_porcelain_rows(porcelain.out);
  // This must be an ASSERT, since the code below indexes rows up to 4: four paths and the tally.
  ASSERT_EQ(rows.size(), 5u) << porcelain.out;
  // The columns are class, object id, visibility, rung, lines added, lines deleted, flag and path.
  // A dash means there is no value, so the binary row has dashes where a row with nothing added
  // has 0.
  const std::vector<std::vector<std::string>> expected = {
      {"M", "", "internal", "lines", "3", "3", "-", "a.txt"},
      {"M", "", "internal", "binary", "-", "-", "-", "b.bin"},
      {"-", "", "internal", "lines", "0", "1", "-", "gone.txt"},
      {"+", "", "internal", "lines", "1", "0", "-", "new.txt"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::vector<std::string> row = rows[i];
    ASSERT_EQ(row.size(), 8u);
    // The id is not predicted here. Its length of 64 hex digits is checked, then it is blanked so
    // that the rest of the row can be compared whole.
    EXPECT_EQ(row[1].size(), 64u);
    row[1].clear();
    EXPECT_EQ(row, expected[i]);
  }
  // Four path rows give a clear count of 3, so the tally is not simply the number of rows.
  EXPECT_EQ(rows[4], (std::vector<std::string>{"%", "3", "0", "0", "0"}));

  const Result json = h.s.run({"diff", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(h.s.run({"diff", "--json", "--content"}).out, json.out);
  // The id is taken from the porcelain row of b.bin, so the check below also proves that both
  // shapes name the same object.
  const std::string b_oid = rows[1][1];
  // Counts that porcelain shows as dashes are null here. "modified" is false although the class is
  // M, so that flag does not say whether the row is an edit.
  EXPECT_NE(
      json.out.find("{\"class\":\"M\",\"path\":\"b.bin\",\"from_path\":null,\"oid\":\"" + b_oid +
                    "\",\"visibility\":\"internal\",\"from_visibility\":\"internal\","
                    "\"sealed\":false,\"published\":false,\"modified\":false,\"rung\":"
                    "\"binary\",\"reveal_at\":null,\"added\":null,\"deleted\":null}"),
      std::string::npos)
      << json.out;
  EXPECT_TRUE(
      json.out.starts_with("{\"contract\":14,\"rows\":[{\"class\":\"M\",\"path\":\"a.txt\""))
      << json.out;
  EXPECT_TRUE(
      json.out.ends_with("],\"disclosure\":{\"clear\":3,\"restricted\":0,\"embargoed\":0,"
                         "\"unreadable\":0}}\n"))
      << json.out;
  // A diff only reads: not even the stat cache is written.
  EXPECT_EQ(h.s.read_file(".varn/stat-cache"), cache_before);
}

TEST(Diff, TooLargeAndUnprintableRows) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // One line more than 2,000 on the old side against 4,000 on the new makes 8,004,000 line pairs.
  // The other prefix used below leaves the two texts without a single line in common.
  s.write_file("big.txt", diff_lines(2001));
  ASSERT_EQ(s.run({"new", "-m", "big"}).status, 0);
  // 2,001 × 4,000 lines is past the bound of the line matcher.
  s.write_file("big.txt", diff_lines(4000, "other"));
  // The newline makes this name unprintable in a row format, and the name sorts before big.txt, so
  // its row comes first.
  s.write_file("a\nb.txt", "odd name\n");
  const Result porcelain = s.run({"diff", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  const auto rows = diff_porcelain_rows(porcelain.out);
  ASSERT_EQ(rows.size(), 3u) << porcelain.out;
  EXPECT_EQ(rows[0][0], "+");
  // A raw newline would break the row in two, so the path column holds a dash and the flag column
  // says why.
  EXPECT_EQ(rows[0][6], "unprintable");
  EXPECT_EQ(rows[0][7], "-");
  // The file is still listed with its class and path; only the line counts are given up.
  EXPECT_EQ(rows[1][3], "too-large");
  EXPECT_EQ(rows[1][4], "-");
  EXPECT_EQ(rows[1][5], "-");
  EXPECT_EQ(rows[1][7], "big.txt");
  EXPECT_EQ(rows[2], (std::vector<std::string>{"%", "1", "0", "0", "0"}));

  const Result json = s.run({"diff", "--json"});
  // JSON can escape the newline, so the real path is kept here. The doubled backslash matches a
  // backslash and an n in the output, not a line break.
  EXPECT_NE(json.out.find("\"path\":\"a\\nb.txt\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"rung\":\"too-large\",\"reveal_at\":null,\"added\":null,"
                          "\"deleted\":null"),
            std::string::npos)
      << json.out;
}

TEST(Diff, BetweenTwoChangesAndASealedPath) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  s.write_file("a.txt", "two\n");
  // Both rules take effect in the same change that adds the files. Alice is not a reader of
  // secret.txt, and the run below names that path with --allow-lockout.
  s.write_file(".varnattributes", "secret.txt restricted=bob\nlater.txt embargoed=1900000000\n");
  s.write_file("secret.txt", "for bob only\n");
  s.write_file("later.txt", "not yet\n");
  const Result second = s.run({"new", "-m", "second", "--allow-lockout", "secret.txt"});
  ASSERT_EQ(second.status, 0) << second.err;

  const Result porcelain = s.run({"diff", "HEAD~1", "HEAD", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  const auto rows = diff_porcelain_rows(porcelain.out);
  // The rows are .varnattributes, a.txt, later.txt, secret.txt and the tally. The two sealed rows
  // hide their paths, so the checks below can find them only by position.
  ASSERT_EQ(rows.size(), 5u) << porcelain.out;
  EXPECT_EQ(rows[0][7], ".varnattributes");
  EXPECT_EQ(rows[1][7], "a.txt");
  // The porcelain row of an embargo carries no reveal time.
  std::vector<std::string> embargoed = rows[2];
  embargoed[1].clear();
  EXPECT_EQ(embargoed,
            (std::vector<std::string>{"+", "", "embargoed", "embargoed", "-", "-", "sealed", "-"}));
  std::vector<std::string> sealed = rows[3];
  sealed[1].clear();
  EXPECT_EQ(sealed,
            (std::vector<std::string>{"+", "", "restricted", "sealed", "-", "-", "sealed", "-"}));
  // Both sealed files count as unreadable. The restricted and embargoed columns stay at 0 although
  // the rows show those visibilities.
  EXPECT_EQ(rows[4], (std::vector<std::string>{"%", "2", "0", "0", "2"}));

  const Result json = s.run({"diff", "HEAD~1", "HEAD", "--json"});
  // Unlike porcelain, JSON does give the reveal time, the same number that .varnattributes sets.
  EXPECT_NE(json.out.find("\"visibility\":\"embargoed\",\"from_visibility\":null,\"sealed\":"
                          "true,\"published\":false,\"modified\":false,\"rung\":\"embargoed\","
                          "\"reveal_at\":1900000000,\"added\":null,\"deleted\":null}"),
            std::string::npos)
      << json.out;
  // The path is null, so the object id from the porcelain row is what ties this entry to the
  // restricted file.
  EXPECT_NE(
      json.out.find("{\"class\":\"+\",\"path\":null,\"from_path\":null,\"oid\":\"" + rows[3][1] +
                    "\",\"visibility\":\"restricted\",\"from_visibility\":null,\"sealed\":"
                    "true,"),
      std::string::npos)
      << json.out;

  // The pathspec leaves a.txt alone in the output, and the closing line counts that 1 path, not
  // the 4 that differ between the two changes.
  const Result content = s.run({"diff", "--content", "HEAD~1", "HEAD", "--", "a.txt"});
  expect_ok(content,
            "  M  a.txt                  internal\n    @@ -1,1 +1,1 @@\n    -one\n    +two\n\n1 "
            "path rendered in the clear\n");
}

// Records the objects of the sides and files two conflicts by hand, as a merge would.
TEST(Diff, ConflictShowsTheSidesOfARecordedConflict) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // This first change gives HEAD~1 something to name, so the files of the next change show up as
  // added rows with their object ids.
  s.write_file("root.txt", "root\n");
  ASSERT_EQ(s.run({"new", "-m", "root"}).status, 0);
  s.write_file("base.txt", "shared\n");
  s.write_file("ours.txt", "ours one\nours two\n");
  s.write_file("theirs.bin", std::string("\0\1\2\3", 4));
  s.write_file(".varnattributes", "secret.txt restricted=bob\n");
  s.write_file("secret.txt", "for bob only\n");
  ASSERT_EQ(s.run({"new", "-m", "sides", "--allow-lockout", "secret.txt"}).status, 0);
  std::map<std::string, std::string> oids;
  for (const auto& row :
       diff_porcelain_rows(s.run({"diff", "HEAD~1", "HEAD", "--porcelain"}).out)) {
    // The tally row has 5 fields and is skipped by the size check. Only one path in this change is
    // sealed, so a dash in the path column can only mean secret.txt; a second sealed file would
    // overwrite its entry.
    if (row.size() == 8) oids[row[7] == "-" ? "secret.txt" : row[7]] = row[1];
  }
  auto oid = [&](const std::string& path) {
    auto parsed = codec::parse_hex_id<codec::Oid>(oids[path]);
    EXPECT_TRUE(parsed.has_value()) << path;
    // An ASSERT cannot be used in a lambda that returns a value, so a failed parse is reported
    // above and an empty id is returned to let the test go on.
    return parsed.value_or(codec::Oid{});
  };
  core::ConflictMap conflicts;
  // The order is base, ours, theirs. The conflict paths c.txt, s.txt and m.txt are never written
  // as files; only the objects behind the sides come from recorded ones.
  conflicts["c.txt"] = core::ConflictRecord{oid("base.txt"), oid("ours.txt"), oid("theirs.bin")};
  conflicts["s.txt"] = core::ConflictRecord{std::nullopt, oid("ours.txt"), oid("secret.txt")};
  // A side the store does not hold at all.
  codec::Oid missing;
  missing.bytes.fill(0x5a);
  conflicts["m.txt"] = core::ConflictRecord{std::nullopt, oid("ours.txt"), missing};
  const codec::Bytes encoded = core::encode_conflicts(conflicts);
  // The stream is a temporary that closes at the end of this statement, so the record is fully on
  // disk before the next run reads it.
  std::ofstream(s.work() / ".varn" / "conflicts", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(encoded.data()),
             static_cast<std::streamsize>(encoded.size()));

  // Each side is labelled with the path in conflict, c.txt, not with ours.txt, the file its
  // content was recorded from.
  const std::string ours_row = "  M  c.txt                  internal\n    ours one\n    ours two\n";
  expect_ok(s.run({"diff", "--conflict", "c.txt"}),
            "conflict at c.txt\n\n  base:\n  M  c.txt                  internal\n    shared\n"
            "\n  ours:\n" +
                ours_row +
                "\n  theirs:\n  M  c.txt                  internal\n    (4 bytes of binary "
                "content)\n");
  // The path is read from where the user stands.
  s.make_dir("sub");
  EXPECT_EQ(s.run({"diff", "--conflict", "../c.txt"}, {}, "sub").out,
            s.run({"diff", "--conflict", "c.txt"}).out);

  // A side this identity cannot open is shown by its address only, with no content.
  const Result sealed = s.run({"diff", "--conflict", "s.txt"});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(sealed.out.starts_with("conflict at s.txt\n\n  ours:\n")) << sealed.out;
  // The row shows the first 8 digits of the id where the path would stand, so not even the name is
  // given for this side.
  EXPECT_TRUE(sealed.out.ends_with("\n  theirs:\n  M  " + oids["secret.txt"].substr(0, 8) +
                                   "…              restricted   (sealed — no key)\n"))
      << sealed.out;
  EXPECT_EQ(sealed.out.find("for bob"), std::string::npos);

  const Result unreadable = s.run({"diff", "--conflict", "m.txt"});
  EXPECT_EQ(unreadable.status, 1);
  // The ours side of m.txt can be read, yet nothing may reach the output: one unreadable side
  // fails the whole view instead of leaving half of it printed.
  EXPECT_EQ(unreadable.out, "");
  EXPECT_TRUE(unreadable.err.starts_with("varn: cannot read conflict side: ")) << unreadable.err;

  // a.txt has no entry in the conflict record, which is a refusal and not an empty view.
  expect_refused(s.run({"diff", "--conflict", "a.txt"}),
                 refusal("no conflict at a.txt — run `varn conflicts` to list them"));
}

}  // namespace
}  // namespace varn::test
