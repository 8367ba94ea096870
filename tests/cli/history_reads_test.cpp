// Reading recorded history as a user does after two finalized changes: `cat` at a change named by
// a selector or a revset, `show` of one change with its difference, and `evolog`'s three shapes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// 64 KiB of fixed pseudo-random bytes: zero bytes and invalid UTF-8 included.
std::string random_bytes() {
  // The C++ standard fixes the sequence mt19937 gives for a seed, so the file has the same content
  // on every run and platform, and a failure can be repeated.
  std::mt19937 gen(20261213);
  std::string out(64 * 1024, '\0');
  // One generator call per byte; the mask keeps the low 8 bits, so all values from 0 to 255 can
  // occur.
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A repository with two finalized changes: "first subject" records a.txt ("one") and b.bin, then
// "second" changes a.txt to "two". The working change is fresh, nothing recorded in it.
struct TwoChanges {
  // Members are initialized in this order before the constructor body runs, so the session's
  // directory and the bytes of `bin` both exist when the body writes b.bin.
  Session s;
  std::string bin = random_bytes();
  std::string first;          // 8 hex digits
  std::string second;         // 8 hex digits
  std::string second_change;  // 32 letters

  // Uses EXPECT throughout because googletest's ASSERT macros return from the function and cannot
  // be used in a constructor. A failed setup is therefore reported, but the test body still runs
  // on.
  TwoChanges() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    s.write_file("b.bin", bin);
    const Result one = s.run({"new", "-m", "first subject"});
    first = word_after(one.out, "finalized working change ", 8);
    // The second change's id comes from the first `new`: finalizing one change starts the next,
    // and that fresh change is the one the later `new -m second` finalizes.
    second_change = word_after(one.out, "started fresh change ", 32);
    // `word_after` gives an empty string when its marker is missing, so the length check catches a
    // `new` that failed or printed something else, and shows what it printed.
    EXPECT_EQ(second_change.size(), 32u) << one.out << one.err;
    s.write_file("a.txt", "two\n");
    const Result two = s.run({"new", "-m", "second"});
    second = word_after(two.out, "finalized working change ", 8);
    EXPECT_EQ(second.size(), 8u) << two.out << two.err;
  }
};

TEST(HistoryReads, CatWritesTheRecordedBytesAtTheNamedChange) {
  TwoChanges h;
  // Without a selector `cat` reads the newest finalized change here, because nothing is recorded
  // in the working change yet.
  expect_ok(h.s.run({"cat", "a.txt"}), "two\n");
  expect_ok(h.s.run({"cat", "a.txt", "HEAD~1"}), "one\n");
  expect_ok(h.s.run({"cat", "a.txt", h.first}), "one\n");
  // A range leaves out its left end, so HEAD~1..HEAD holds just the second change. A revset is
  // accepted when it comes down to one change; `all()` below names two and is refused.
  expect_ok(h.s.run({"cat", "a.txt", "HEAD~1..HEAD"}), "two\n");
  // Binary content round-trips byte for byte.
  const Result bin = h.s.run({"cat", "b.bin"});
  EXPECT_EQ(bin.status, 0);
  // Compared with == inside EXPECT_TRUE so that a failure prints a size, not 64 KiB of binary data
  // twice.
  EXPECT_TRUE(bin.out == h.bin) << bin.out.size() << " bytes";
  // The path is read relative to the directory the user stands in.
  h.s.make_dir("sub");
  const Result sub = h.s.run({"cat", "../a.txt", "HEAD~1"}, {}, "sub");
  EXPECT_EQ(sub.out, "one\n");
  EXPECT_EQ(sub.status, 0);

  expect_refused(h.s.run({"cat", "nope.txt"}),
                 refusal("nope.txt is not in the tree at " + h.second +
                         " — that change never recorded it. Nothing was printed: empty output "
                         "here would read as an empty file rather than an absent one."));
  expect_refused(h.s.run({"cat", "b.bin", "all()"}),
                 refusal("revset 'all()' named 2 changes (they are " + h.first + ", " + h.second +
                         ") — `varn cat` reads one path's recorded bytes at ONE change, so it "
                         "takes ONE. Picking one of the 2 would answer about a change you did not "
                         "single out, so it is refused instead. Narrow the expression until it "
                         "denotes a single change, or type a point selector: @, HEAD, HEAD~<n>, a "
                         "version-id prefix (hex) or a change-id prefix (letters k-z)"));
  // HEAD is the second change; one step back reaches the first, which is the root, so the walk
  // stops after 1 of the 5 steps asked for.
  expect_refused(
      h.s.run({"show", "HEAD~5"}),
      refusal("HEAD~5: reached the root after 1 step(s) — " + h.first + " has no parent"));
}

TEST(HistoryReads, CatRefusesAPathSealedToAnotherIdentity) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The attributes line restricts the file to bob while the session's identity is alice, so alice
  // records content that she then has no key to read.
  s.write_file(".varnattributes", "secret.txt restricted=bob\n");
  s.write_file("secret.txt", "for bob only\n");
  const std::string version =
      word_after(s.run({"new", "-m", "sealed", "--allow-lockout", "secret.txt"}).out,
                 "finalized working change ", 8);
  const Result r = s.run({"cat", "secret.txt"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // The object's address is the one part not known in advance.
  const std::string object = word_after(r.err, " (object ", 8);
  // The address is cut from the message itself and put back into the expected text, so the
  // comparison covers everything around it. Were the marker missing, `object` would be empty and
  // the comparison would fail. The last check then requires the cut part to be lower-case hex.
  EXPECT_EQ(r.err,
            refusal("secret.txt is sealed to bob at " + version + " (object " + object +
                    ") — the content is recorded but this identity holds no live key for it "
                    "(never granted, or a grant that has since expired). Ask a holder to run "
                    "`varn grant secret.txt alice`. Nothing was printed and nothing was written: "
                    "ciphertext is not the file."));
  EXPECT_EQ(object.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HistoryReads, ShowRendersTheHeaderAndTheDifferenceAgainstTheFirstParent) {
  TwoChanges h;
  const Result root = h.s.run({"show", "HEAD~1"});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  // The fixture keeps no change id for the first change, so the expected text starts at the
  // version line and is searched for, not matched from the start as it is for the second change
  // below.
  const std::string root_header =
      "version  " + h.first +
      "\nauthor   alice\nwhen     2026-01-02 03:04:05 UTC\nparent   — (root change — diffed "
      "against the empty tree, so every path reads as added)\nsubject  first subject\n\n";
  EXPECT_NE(root.out.find(root_header), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("    +one\n"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("b.bin"), std::string::npos) << root.out;

  const std::string header = "change   " + h.second_change.substr(0, 8) + "\nversion  " + h.second +
                             "\nauthor   alice\nwhen     2026-01-02 03:04:05 UTC\n" + "parent   " +
                             h.first + "\nsubject  second\n\n";
  // Replacing "one" by "two" counts as one line added and one removed. b.bin is the same in both
  // changes, so it is not listed and the total stays at 1 path.
  expect_ok(h.s.run({"show", "HEAD", "--stat"}),
            header +
                "  M  a.txt                  internal   +1 -1\n1 path changed, 1 insertion, "
                "1 deletion\n");
  // Six letters of the change id are enough to name the change here.
  const Result content = h.s.run({"show", h.second_change.substr(0, 6)});
  EXPECT_EQ(content.status, 0);
  EXPECT_TRUE(content.out.starts_with(header)) << content.out;
  EXPECT_NE(content.out.find("    -one\n    +two\n"), std::string::npos) << content.out;

  // A recorded working change is what `show` renders without a selector.
  h.s.write_file("a.txt", "three\n");
  // `describe` must come before the bare `show`: it records the edited file in the working change,
  // which held nothing until then.
  ASSERT_EQ(h.s.run({"describe", "-m", "wip"}).status, 0);
  EXPECT_NE(h.s.run({"show"}).out.find("\nstate    working change — not finalized. This is what it "
                                       "RECORDS; `varn status` is what is on disk.\nsubject  "
                                       "wip\n"),
            std::string::npos);
}

TEST(HistoryReads, EvologShapes) {
  TwoChanges h;
  const Result porcelain = h.s.run({"evolog", "HEAD", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0);
  // `new` prints change ids as letters, while the porcelain and JSON shapes carry hex, so the id
  // is converted before comparing.
  const std::string change_hex = letters_to_hex(h.second_change);
  const std::string c_line = "C\t" + change_hex + "\n";
  ASSERT_TRUE(porcelain.out.starts_with(c_line)) << porcelain.out;
  ASSERT_TRUE(porcelain.out.ends_with("\n"));
  // Drops the C line and the final line feed, which would otherwise stay in the last field. The
  // text is cut at tabs alone, so a second E line would run on into more fields; exactly five
  // therefore also proves there is a single version.
  const std::vector<std::string> e =
      tab_fields(porcelain.out.substr(c_line.size(), porcelain.out.size() - c_line.size() - 1));
  ASSERT_EQ(e.size(), 5u) << porcelain.out;
  const std::string& version = e[1];
  const std::string& parent = e[2];
  EXPECT_EQ(e[0], "E");
  EXPECT_EQ(version.size(), 64u);
  EXPECT_TRUE(version.starts_with(h.second));
  EXPECT_EQ(parent.size(), 64u);
  EXPECT_TRUE(parent.starts_with(h.first));
  // The second change's version is one generation above the root.
  EXPECT_EQ(e[3], "1600000001");
  EXPECT_EQ(e[4], "second");
  // `version` and `parent` were taken from the porcelain output, so this also checks that both
  // machine shapes agree on the full ids, whether the change is named by HEAD or by its 32
  // letters.
  expect_ok(h.s.run({"evolog", h.second_change, "--json"}),
            "{\"contract\":14,\"change\":\"" + change_hex + "\",\"versions\":[{\"version\":\"" +
                version + "\",\"parents\":[\"" + parent +
                "\"],\"timestamp\":1600000001,\"subject\":\"second\",\"message\":\"second\"}]}\n");
  expect_ok(h.s.run({"evolog", "HEAD"}),
            "evolution of change " + h.second_change.substr(0, 8) +
                " — 1 version(s), newest first\nversion   subject                        parent    "
                "when\n" +
                h.second + "  second                         " + h.first +
                "  2026-01-02 03:04:05 UTC\n");
}

TEST(HistoryReads, ARevsetHeadThatIsNotTheSelectorHeadIsExplainedOnce) {
  TwoChanges h;
  // In the fixture nothing is recorded after the second change. Editing the file and running
  // `describe` adds a recorded working change above the finalized tip, which is what makes the two
  // readings of HEAD differ.
  h.s.write_file("a.txt", "three\n");
  const Result wip = h.s.run({"describe", "-m", "wip"});
  const std::string working = word_after(wip.out, "described working change ", 8);
  ASSERT_EQ(working.size(), 8u) << wip.out << wip.err;
  // The revset HEAD is the recorded head (the working change); the selector HEAD is the tip.
  const Result r = h.s.run({"cat", "a.txt", "(HEAD)"});
  // The parentheses make the argument a revset, so the working change's bytes come back, not the
  // tip's "two".
  EXPECT_EQ(r.out, "three\n");
  EXPECT_EQ(r.status, 0);
  // The note goes to standard error, so standard output still holds just the file's bytes.
  // Comparing the whole stream proves it is printed once.
  EXPECT_EQ(r.err, "varn: note: HEAD here is the REVSET HEAD — the graph's live heads (" + working +
                       ") — not the selector HEAD that `varn diff`, `varn show` and a bare `varn "
                       "log HEAD` read, which is the dock's finalized tip (" +
                       h.second +
                       "). They name different changes right now, so `HEAD~<n>` in this "
                       "expression is not `HEAD~<n>` typed bare. Both readings are kept on "
                       "purpose: ADR 0085.\n");
  // Typed bare, HEAD is the selector and needs no note.
  expect_ok(h.s.run({"cat", "a.txt", "HEAD"}), "two\n");
}

}  // namespace
}  // namespace varn::test
