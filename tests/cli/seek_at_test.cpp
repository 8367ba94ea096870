// `varn seek --at` over one change or a revset of several, and `--read`, which writes one
// recorded path's bytes verbatim or says why it cannot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/seek_fixture.hpp"

namespace varn::test {
namespace {

// The explicit length is needed because the first byte is zero: built from the bare literal, the
// string would come out empty. The CR LF pair, the 0xff and the escape byte show up any newline
// translation, text decoding or terminal filtering on the way out.
const std::string kSeekBinary("\x00\xff\r\n\x01needle\x1b[2J\n", 14);

// The fixture's change "one", then "two": guide.md gains a line, a/b goes, bin.dat comes.
struct SeekTwoChanges : SeekRepo {
  std::string two;
  // The base fixture has already recorded "one", so these edits to the working files become the
  // whole of "two" when `new` runs. Deleting a/b from disk is what drops it from "two", which
  // leaves a path that can be read at "one" alone.
  SeekTwoChanges() {
    s.write_file("docs/guide.md", "intro\nneedle one\nplain\nneedle two\nneedle three\n");
    std::filesystem::remove(s.work() / "a/b");
    s.write_file("bin.dat", kSeekBinary);
    EXPECT_EQ(s.run({"new", "-m", "two"}).status, 0);
    two = logged_versions(s).at("two").version;
  }
};

TEST(SeekAt, ARevsetOfTwoChangesAnswersOverBoth) {
  SeekTwoChanges r;
  const std::string one8 = r.one.substr(0, 8);
  const std::string two8 = r.two.substr(0, 8);
  expect_ok(r.s.run({"seek", "--at", "all()", "--text", "needle", "--path", "docs"}),
            one8 + ":docs/guide.md:2:needle one\n" + one8 + ":docs/guide.md:4:needle two\n" + two8 +
                ":docs/guide.md:2:needle one\n" + two8 + ":docs/guide.md:4:needle two\n" + two8 +
                ":docs/guide.md:5:needle three\n");
  // Rows are ordered by path first and by change within a path, so guide.md appears for both
  // changes before naive.txt begins.
  expect_ok(r.s.run({"seek", "--at", "all()", "--path", "docs"}),
            one8 + ":docs/guide.md\tinternal\n" + two8 + ":docs/guide.md\tinternal\n" + one8 +
                ":docs/naive.txt\tinternal\n" + two8 + ":docs/naive.txt\tinternal\n");
  // Only the line added by "two" holds "three", so one file row and a count of 1 come back
  // although two changes were searched.
  expect_ok(r.s.run({"seek", "--at", "all()", "--text", "three", "--count", "--porcelain"}),
            "P\t" + r.two + "\tinternal\tdocs/guide.md\nN\t1\nS\t2\t-\n");
  // The "at" array names the changes that were asked about, not those that matched: "one" is
  // listed without having a hit.
  const Result json = r.s.run({"seek", "--at", "all()", "--text", "three", "--json"});
  EXPECT_NE(json.out.find("\"at\":[\"" + r.one + "\",\"" + r.two + "\"]"), std::string::npos)
      << json.out;
  // One change named, by selector or by a revset of one: no prefix.
  expect_ok(r.s.run({"seek", "--at", one8, "--path", "a/b"}), "a/b\tinternal\n");
  expect_ok(r.s.run({"seek", "--at", "description(one)", "--text", "needle b"}),
            "a/b:1:needle b\n" + std::string(SeekRepo::kSkipped));
  // A path recorded only by the first change stops the whole question.
  expect_refused(r.s.run({"seek", "--at", "all()", "--path", "a/b"}),
                 refusal(seek_unmatched("'a/b'")));
}

TEST(SeekAt, RevisionsThatNameNothingAreBadRevisions) {
  SeekTwoChanges r;
  const std::string nothing =
      "revset 'description(zzz)' named no change — an empty answer here would read exactly like "
      "a repo holding nothing, so it is refused rather than printed";
  expect_refused(r.s.run({"seek", "--at", "description(zzz)"}), refusal(nothing));
  // With `--read` the same refusal is expected word for word, though the path itself is recorded.
  expect_refused(r.s.run({"seek", "--at", "description(zzz)", "--read", "docs/guide.md"}),
                 refusal(nothing));
  const Result json = r.s.run({"seek", "--at", "description(zzz)", "--json"});
  EXPECT_EQ(json.err, seek_json_refusal("bad_revision", nothing));
  EXPECT_EQ(json.status, 1);

  // `Head` is no selector, and no revset either.
  const Result head = r.s.run({"seek", "--at", "Head", "--json"});
  // Only the start is compared, so the parser's own detail after the colon can change without
  // breaking this test.
  EXPECT_TRUE(head.err.starts_with(
      "{\"contract\":14,\"error\":{\"code\":\"bad_revision\",\"message\":\"bad revset 'Head': "))
      << head.err;
  EXPECT_EQ(head.out, "");
  EXPECT_EQ(head.status, 1);
  EXPECT_TRUE(r.s.run({"seek", "--at", "Head"}).err.starts_with("varn: bad revset 'Head': "));
  // Eight hex digits have the form of a version-id prefix, yet the error code is the same as for a
  // malformed revset.
  const Result unknown = r.s.run({"seek", "--at", "ffffffff", "--json"});
  EXPECT_TRUE(unknown.err.starts_with("{\"contract\":14,\"error\":{\"code\":\"bad_revision\""))
      << unknown.err;
}

TEST(SeekRead, WritesRecordedBytesVerbatimOrSaysWhy) {
  SeekTwoChanges r;
  // The snapshot is taken after the fixture's last write, so the comparison at the end covers
  // every seek in this test, the refused ones included.
  const auto before = store_file_bytes(r.s.work());
  const std::string two8 = r.two.substr(0, 8);
  expect_ok(r.s.run({"seek", "--read", "bin.dat"}), kSeekBinary);
  // HEAD is "two", so HEAD~1 is "one" and the text ends before "needle three".
  expect_ok(r.s.run({"seek", "--read", "docs/guide.md", "--at", "HEAD~1"}),
            "intro\nneedle one\nplain\nneedle two\n");
  expect_ok(r.s.run({"seek", "--read", "a/b", "--at", r.one.substr(0, 12)}), "needle b\n");
  // A PATH is read from the directory the user stands in.
  const Result below = r.s.run({"seek", "--read", "guide.md"}, {}, "docs");
  EXPECT_EQ(below.out, "intro\nneedle one\nplain\nneedle two\nneedle three\n");
  // The note about where the repository was found goes to stderr, which keeps stdout equal to the
  // recorded bytes.
  EXPECT_EQ(below.err, "repo: " + r.resolved() + " (found from docs)\n");

  expect_refused(r.s.run({"seek", "--read", "a/b"}),
                 refusal("a/b is not in the tree at " + two8 +
                         " — that change never recorded it. Nothing was printed: empty output "
                         "here would read as an empty file rather than an absent one."));
  const Result later = r.s.run({"seek", "--read", "later.txt"});
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.status, 1);
  // The object id in the middle of the message is not pinned, so the text is checked by its start
  // and its end.
  EXPECT_TRUE(later.err.starts_with("varn: later.txt is embargoed at " + two8 + " (object "))
      << later.err;
  // The wait is the reveal time less the session's clock: 2067323045 - 300000000 = 1767323045.
  // Moving either one changes this text.
  EXPECT_TRUE(later.err.ends_with(
      ") until 2067323045 (2035-07-06 08:24:05 UTC) — a time check over a key this repository "
      "holds: the key waits in its escrow and is released to no one, its author included (ADR "
      "0007), until the clock reaches that time, so no grant opens it early. It is 300000000 "
      "seconds away on this repo's clock.\n"))
      << later.err;
  // guide.md exists in both changes, so the refusal comes from the number of changes and not from
  // a missing path.
  expect_refused(
      r.s.run({"seek", "--read", "docs/guide.md", "--at", "all()"}),
      refusal("revset 'all()' named 2 changes (they are " + r.one.substr(0, 8) + ", " + two8 +
              ") — `varn seek --read` reads one path's recorded bytes at ONE change, so it takes "
              "ONE. Picking one of the 2 would answer about a change you did not single out, so "
              "it is refused instead. Narrow the expression until it denotes a single change, or "
              "type a point selector: @, HEAD, HEAD~<n>, a version-id prefix (hex) or a "
              "change-id prefix (letters k-z)"));
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(SeekRead, ReadsTheVersionTheListingReads) {
  SeekTwoChanges r;
  // A pinned tip is what this repository reads without --at: the listing and the read agree.
  r.s.pin_tip(r.one);
  // The row carries the version of "one" although "two" is newer, which shows that the listing
  // follows the pin.
  expect_ok(r.s.run({"seek", "--porcelain", "--path", "docs/guide.md"}),
            "P\t" + r.one + "\tinternal\tdocs/guide.md\nS\t0\t-\n");
  expect_ok(r.s.run({"seek", "--read", "docs/guide.md"}), "intro\nneedle one\nplain\nneedle two\n");
  // Without the pin this same command is refused, because "two" no longer has a/b.
  expect_ok(r.s.run({"seek", "--read", "a/b"}), "needle b\n");
}

}  // namespace
}  // namespace varn::test
