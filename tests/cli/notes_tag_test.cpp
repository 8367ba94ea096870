// `varn notes`, `varn tag` and `varn manifest` as a user sees them: notes kept beside recorded
// changes, landmarks recorded and retired (never deleted), and the raw records of the lane.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Runs varn's note, landmark and manifest commands through a scripted session and compares their
// exit status and printed text. Apart from the usage check, the tests start from a fresh LaneRepo,
// whose two changes differ in one way that matters here: HEAD~1 accepts text and HEAD refuses it.
// Steps inside a test build on one another, because each successful write leaves a record that
// later listings show. Refused commands must leave no record, so the row counts taken from
// `manifest --porcelain` depend on every earlier step.
constexpr std::string_view kNotesUsage =
    "usage: varn notes add [<selector>] -m <text> | append [<selector>] -m <text> | show "
    "[<selector>] | remove [<selector>]";

// c1 records a.txt (Internal); c2 records plan.txt, restricted to alice.
struct LaneRepo {
  // Declared first, so it exists before the constructor body runs commands in it; the id strings
  // are filled from the output of those commands.
  Session s;
  std::string c1, c2;            // 8 hex digits
  std::string c1_full, c2_full;  // 64 hex digits

  // The order fixes the selectors used throughout: "first" ends up as HEAD~1 and "second" as HEAD.
  // The clock is pinned before any command runs, which lets the manifest test expect the literal
  // time 1700000000. The attributes file is written before the second `new`, so plan.txt is
  // already restricted when that change is recorded.
  LaneRepo() {
    s.set_env("VARN_CLOCK", "1700000000");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    const Result one = s.run({"new", "-m", "first"});
    c1 = word_after(one.out, "finalized working change ", 8);
    s.write_file(".varnattributes", "plan.txt restricted=alice\n");
    s.write_file("plan.txt", "secret plan\n");
    const Result two = s.run({"new", "-m", "second"});
    c2 = word_after(two.out, "finalized working change ", 8);
    // A constructor cannot use ASSERT, so a failed setup is reported here with the command's
    // output and the test still continues.
    EXPECT_EQ(c2.size(), 8u) << two.out << two.err;
    // The full ids are found by subject, so the two subjects must stay distinct and in step with
    // the `new` messages above. A subject that is not listed leaves its id empty, which shows up
    // later as a mismatch.
    for (const auto& [subject, logged] : logged_versions(s)) {
      if (subject == "first") c1_full = logged.version;
      if (subject == "second") c2_full = logged.version;
    }
  }

  // Only the opening of the refusal, so callers match it with starts_with and leave the rest of
  // the message unchecked. The count is 1 although the second change also follows the writing of
  // .varnattributes: only plan.txt is sealed.
  std::string gate_refusal() const {
    return "varn: refusing to record text about " + c2 +
           ": it records 1 path sealed narrower than Internal (plan.txt). ";
  }
};

// A bare Session without `init` shows that the subcommand word is checked before a repository is
// needed. The constant is a string_view, hence the conversion to std::string before it is joined.
TEST(Notes, SubVerbRefusalsCarryTheUsageWithoutARepository) {
  Session s;
  expect_refused(s.run({"notes"}),
                 refusal("varn notes takes a subcommand\n\n" + std::string(kNotesUsage)));
  expect_refused(s.run({"notes", "scribble"}),
                 refusal("unknown notes subcommand 'scribble'\n\n" + std::string(kNotesUsage)));
}

TEST(Notes, AddAppendShowRemoveOnARecordedChange) {
  LaneRepo r;
  // Both refusals come before the first write, and the three `show` calls below confirm that they
  // left nothing behind.
  expect_refused(r.s.run({"notes", "add", "HEAD~1"}),
                 refusal("usage: varn notes add [<selector>] -m <text>  (the text is the note)"));
  expect_refused(r.s.run({"notes", "append", "HEAD~1", "-m", ""}),
                 refusal("an empty note is how this lane records a REMOVAL — write the text, or "
                         "run `varn notes remove` if that is what you meant"));
  expect_ok(r.s.run({"notes", "show", "HEAD~1"}), "no notes on " + r.c1 + "\n");
  // With no notes, porcelain prints nothing at all, while JSON still prints its envelope with an
  // empty array, so a JSON reader gets a parsable document either way.
  expect_ok(r.s.run({"notes", "show", "HEAD~1", "--porcelain"}), "");
  expect_ok(r.s.run({"notes", "show", "HEAD~1", "--json"}), "{\"contract\":14,\"records\":[]}\n");

  expect_ok(r.s.run({"notes", "add", "HEAD~1", "-m", "one"}), "noted " + r.c1 + "\n    one\n");
  // `add` never extends or replaces a standing note. The refused text "again" must not turn up in
  // the append result below, which holds just "one" and "two".
  expect_refused(
      r.s.run({"notes", "add", "HEAD~1", "-m", "again"}),
      refusal(r.c1 + " already carries a note by this identity — `varn notes append` extends "
                     "it, `varn notes remove` withdraws it first"));
  expect_ok(r.s.run({"notes", "append", "HEAD~1", "-m", "two"}),
            "noted " + r.c1 + "\n    one\n    two\n");
  expect_ok(r.s.run({"notes", "show", "HEAD~1"}),
            "notes on " + r.c1 + "\n  alice:\n    one\n    two\n");
  // The folded view gives one row for the two writes. The text is now "one\ntwo", and a line feed
  // cannot sit inside a row of tab-separated fields, so the row says "unprintable" and puts "-"
  // where the text would be.
  const Result porcelain = r.s.run({"notes", "show", "HEAD~1", "--porcelain"});
  ASSERT_EQ(porcelain.status, 0) << porcelain.err;
  const std::vector<std::string> fields = tab_fields(text_lines(porcelain.out).at(0));
  ASSERT_EQ(fields.size(), 7u) << porcelain.out;
  EXPECT_EQ(fields[0], "F");
  EXPECT_EQ(fields[1], r.c1_full);
  EXPECT_EQ(fields[3], "note");
  // The sequence number is that of the latest write folded in: "one" was 0 and the append is 1.
  // The refused `add` between them used up no number.
  EXPECT_EQ(fields[4], "1");
  EXPECT_EQ(fields[5], "unprintable");
  EXPECT_EQ(fields[6], "-");
  const Result json = r.s.run({"notes", "show", "HEAD~1", "--json"});
  EXPECT_TRUE(json.out.starts_with("{\"contract\":14,\"records\":[{\"folded\":true,\"change\":\"" +
                                   r.c1_full + "\""))
      << json.out;
  // JSON can escape the line feed, so the joined text that porcelain withholds is readable here.
  EXPECT_NE(json.out.find("\"attester_name\":\"alice\",\"kind\":\"note\",\"seq\":1,\"name\":null,"
                          "\"text\":\"one\\ntwo\",\"removed\":false"),
            std::string::npos)
      << json.out;

  // `show` prints the notes under the subject.
  const Result shown = r.s.run({"show", "HEAD~1"});
  EXPECT_NE(shown.out.find("notes    alice:\n           one\n           two\n"), std::string::npos)
      << shown.out;

  expect_ok(r.s.run({"notes", "remove", "HEAD~1"}),
            "removed this identity's note on " + r.c1 +
                "\n  nothing was deleted — the withdrawal is one more signed record beside the "
                "note it supersedes\n");
  expect_ok(r.s.run({"notes", "show", "HEAD~1"}), "no notes on " + r.c1 + "\n");
  // A second removal is refused because the first already left this identity without a standing
  // note, even though its records remain.
  expect_refused(r.s.run({"notes", "remove", "HEAD~1"}),
                 refusal(r.c1 + " carries no note by this identity to remove — `varn notes show " +
                         r.c1 + "` lists what is here"));
  // A removal does not close the register: `add` works again, and the new note starts from "back"
  // without the withdrawn lines.
  expect_ok(r.s.run({"notes", "add", "HEAD~1", "-m", "back"}), "noted " + r.c1 + "\n    back\n");

  // Every record stays on the lane: four writes, four raw rows.
  const Result raw = r.s.run({"manifest", "--porcelain"});
  const std::vector<std::string> rows = text_lines(raw.out);
  ASSERT_EQ(rows.size(), 4u) << raw.out;
  // "R" marks a raw record, in contrast to the "F" of the folded row that `notes show` printed.
  EXPECT_EQ(tab_fields(rows[2])[0], "R");
  bool saw_removal = false;
  // The removal is looked up by its sequence number, so the order of the rows does not matter. It
  // was the third write (one, two, removal, back), which counted from 0 is 2. The flag is needed
  // because a loop that matched no row would otherwise pass without checking anything.
  for (const std::string& row : rows) {
    const std::vector<std::string> f = tab_fields(row);
    if (f[4] == "2") {
      saw_removal = true;
      EXPECT_EQ(f[3], "note");
      EXPECT_EQ(f[5], "removed");
      EXPECT_EQ(f[6], "-");
    }
  }
  EXPECT_TRUE(saw_removal) << raw.out;
}

TEST(Notes, EverySubVerbIsRefusedOnARestrictedChangeAndTheWorkingChange) {
  LaneRepo r;
  // HEAD is the restricted change. `show` is in the list as well, so reading is held to the same
  // gate as writing, in either output form.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"notes", "add", "HEAD", "-m", "x"},
        std::vector<std::string>{"notes", "append", "HEAD", "-m", "x"},
        std::vector<std::string>{"notes", "remove", "HEAD"},
        std::vector<std::string>{"notes", "show", "HEAD"},
        std::vector<std::string>{"notes", "show", "HEAD", "--porcelain"}}) {
    const Result refused = r.s.run(words);
    EXPECT_EQ(refused.status, 1) << words[1];
    EXPECT_TRUE(refused.err.starts_with(r.gate_refusal())) << refused.err;
  }
  // Gives the repository a working change for "@" to name. Its refusal has different wording from
  // the gate's, so the two cases cannot be mistaken for each other.
  ASSERT_EQ(r.s.run({"describe", "-m", "in progress"}).status, 0);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"notes", "add", "@", "-m", "x"},
        std::vector<std::string>{"notes", "show", "@"}}) {
    const Result refused = r.s.run(words);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("varn: cannot attest the working change — "))
        << refused.err;
  }
  // The exit codes alone would not show that a refused command wrote nothing; the empty raw
  // listing does.
  EXPECT_EQ(r.s.run({"manifest", "--porcelain"}).out, "");
}

TEST(Notes, ConcurrentAppendsByOneIdentityLandInOneRegister) {
  LaneRepo r;
  ASSERT_EQ(r.s.run({"notes", "add", "HEAD~1", "-m", "base"}).status, 0);
  const std::string out = r.s.home().string();
  // Each background job writes its exit code and its error text to its own numbered file, and
  // `wait` holds back the `cat` until all six are finished. The single quotes close before $i and
  // before the globs so that the shell still expands them. The error files are printed after the
  // codes, so any complaint breaks the comparison with six zeros.
  const Result raced = r.s.run_shell(
      "for i in 1 2 3 4 5 6; do (\"$1\" notes append HEAD~1 -m \"n$i\" >/dev/null 2>'" + out +
      "/err'$i; echo $? >'" + out + "/rc'$i) & done; wait; cat '" + out + "'/rc* '" + out +
      "'/err*");
  EXPECT_EQ(raced.out, "0\n0\n0\n0\n0\n0\n") << raced.err;
  // One signer's fold, one text: the writes took turns, each joining the one before it.
  const Result shown = r.s.run({"notes", "show", "HEAD~1"});
  std::vector<std::string> lines = text_lines(shown.out);
  // Nine lines are the heading, the signer, "base" and six appended lines. An append that
  // overwrote another's result would leave fewer.
  ASSERT_EQ(lines.size(), 9u) << shown.out;
  EXPECT_EQ(lines[0], "notes on " + r.c1);
  EXPECT_EQ(lines[1], "  alice:");
  EXPECT_EQ(lines[2], "    base");
  // "base" was written before the race, so its place is fixed; the order of the other six depends
  // on scheduling, so they are sorted before comparing.
  std::ranges::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"    n1", "    n2", "    n3", "    n4", "    n5", "    n6"}));
}

TEST(Notes, CarriageReturnsBeforeLineFeedsAreNotPrinted) {
  LaneRepo r;
  // The text ends in a line break, yet no blank third line is printed.
  expect_ok(r.s.run({"notes", "add", "HEAD~1", "-m", "one\r\ntwo\r\n"}),
            "noted " + r.c1 + "\n    one\n    two\n");
  expect_ok(r.s.run({"notes", "show", "HEAD~1"}),
            "notes on " + r.c1 + "\n  alice:\n    one\n    two\n");
}

// Names, roles, messages and notes may come from anyone whose statements were received: in human
// output none of them may shift a column with a tab or reverse a line with a bidirectional
// override.
TEST(StatementCaging, TabsAndBidiOverridesNeverPrintRaw) {
  LaneRepo r;
  const std::string rlo = "\xe2\x80\xae";        // U+202E
  const std::string tab_shown = "\xe2\x90\x89";  // U+2409
  // U+FFFD, the replacement character, is printed where the override stood; a tab gets its visible
  // symbol instead.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a piece the output carries, caged
  };
  // The order matters: the first three cases record a sign-off, a landmark and a note holding the
  // hostile characters, and the later ones read those same records back through other commands.
  const Case cases[] = {
      {{"attest", "HEAD~1", "sign\toff"}, "as \"sign" + tab_shown + "off\""},
      {{"tag", "v\t1", "HEAD~1", "-m", "cut" + rlo + "evil"},
       "landmark \"v" + tab_shown + "1\" at " + r.c1 + "\n  \"cut" + fffd + "evil\"\n"},
      {{"notes", "add", "HEAD~1", "-m", "a\tb" + rlo + "c"},
       "    a" + tab_shown + "b" + fffd + "c\n"},
      {{"tag"}, "L v" + tab_shown + "1  " + r.c1},
      {{"tag"}, "\"cut" + fffd + "evil\"  — alice"},
      {{"buoy", "sign\toff"}, "buoy (sign" + tab_shown + "off): " + r.c1},
      {{"buoy", "--nearest", "HEAD~1", "v\t1"}, "v" + tab_shown + "1\n"},
      {{"notes", "show", "HEAD~1"}, "    a" + tab_shown + "b" + fffd + "c\n"},
      {{"manifest"}, "alice (landmark \"v" + tab_shown + "1\" — note: cut" + fffd + "evil)"},
      {{"manifest"}, "alice (sign" + tab_shown + "off)"},
      {{"show", "HEAD~1"}, "a" + tab_shown + "b" + fffd + "c\n"},
  };
  for (const Case& c : cases) {
    const Result got = r.s.run(c.args);
    EXPECT_EQ(got.status, 0) << c.args[0] << got.err;
    EXPECT_NE(got.out.find(c.shown), std::string::npos) << c.args[0] << "\n" << got.out;
    // Finding the caged piece does not rule out a raw copy elsewhere in the output, so the whole
    // text is searched for both characters.
    EXPECT_EQ(got.out.find('\t'), std::string::npos) << c.args[0] << "\n" << got.out;
    EXPECT_EQ(got.out.find(rlo), std::string::npos) << c.args[0] << "\n" << got.out;
  }
  // Porcelain keeps its own rule: a field holding a tab is "-".
  EXPECT_NE(r.s.run({"tag", "--porcelain"}).out.find("L\t-\t" + r.c1_full), std::string::npos);
}

TEST(Tag, RecordListRetire) {
  LaneRepo r;
  expect_ok(r.s.run({"tag"}),
            "0 landmarks\n    `varn tag <name> [<selector>] -m <message>` records one over a "
            "change\n");
  // Under --json the refusal itself is the JSON error.
  expect_refused(r.s.run({"tag", "--json", "v1"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"--porcelain/--json "
                 "describe the listing — run a bare `varn tag` for it\"}}\n");
  expect_refused(r.s.run({"tag", "-m", "x"}),
                 refusal("-m gives a landmark its message — name the landmark too: `varn tag "
                         "<name> [<selector>] -m <message>`"));
  expect_refused(
      r.s.run({"tag", "--retire"}),
      refusal("usage: varn tag --retire <name> [-m <reason>]  (-d/--delete are aliases)"));
  expect_refused(r.s.run({"tag", "--retire", "nope"}),
                 refusal("no landmark \"nope\" resolves here — `varn tag` lists what does"));
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would be
  // the single byte 0x1b, not U+0001 and then "b". The expected text is split for the same reason.
  expect_refused(r.s.run({"tag", std::string("a\x01"
                                             "b")}),
                 refusal("'a\xe2\x90\x81"
                         "b' is not a usable landmark name — a name must be "
                         "non-empty and must not contain U+0001, which is reserved for the "
                         "landmark records `varn tag` writes"));

  expect_ok(r.s.run({"tag", "v1", "HEAD~1", "-m", "first cut"}),
            "landmark \"v1\" at " + r.c1 + "\n  \"first cut\"\n");
  // Without a selector the landmark goes on HEAD, the restricted change. The gate concerns text,
  // so `tag v2` with a message is refused here and the bare `tag v2` below is accepted on the same
  // change.
  const Result gated = r.s.run({"tag", "v2", "-m", "x"});
  EXPECT_EQ(gated.status, 1);
  EXPECT_TRUE(gated.err.starts_with(r.gate_refusal())) << gated.err;
  // Two rows, both from v1: a landmark and its message are separate records. The refused v2 added
  // neither.
  EXPECT_EQ(text_lines(r.s.run({"manifest", "--porcelain"}).out).size(), 2u);
  expect_ok(r.s.run({"tag", "v2"}), "landmark \"v2\" at " + r.c2 + "\n");

  expect_ok(r.s.run({"tag", "-d", "v1", "-m", "superseded"}),
            "retired landmark \"v1\" at " + r.c1 +
                "\n  the attestation stands — nothing was deleted, and `varn buoy v1` still "
                "resolves it, reporting this retirement beside the answer (ADR 0025: a retirement "
                "annotates, it does not withdraw)\n");
  // Retiring does not lower the count: v1 is still one of the 2 landmarks, with its message and
  // the reason for retirement beneath it.
  expect_ok(
      r.s.run({"tag"}),
      "2 landmarks\n"
      "L v1  " +
          r.c1 +
          "  alice\n"
          "    \"first cut\"  — alice\n"
          "    retired by alice: \"superseded\"  (the attestation stands; `varn buoy v1` still "
          "resolves it)\n"
          "L v2  " +
          r.c2 + "  alice\n");
  // The fifth field joins the flags with a comma and the sixth holds the message, each "-" when
  // there is none. The reason for retirement is not in the row; the JSON form carries it.
  const Result porcelain = r.s.run({"tag", "--porcelain"});
  EXPECT_EQ(porcelain.out, "L\tv1\t" + r.c1_full + "\talice\tannotated,retired\tfirst cut\n" +
                               "L\tv2\t" + r.c2_full + "\talice\t-\t-\n");
  const Result json = r.s.run({"tag", "--json"});
  EXPECT_EQ(
      json.out,
      "{\"contract\":14,\"landmarks\":[{\"name\":\"v1\",\"status\":\"resolved\",\"change\":\"" +
          r.c1_full +
          "\",\"attesters\":[\"alice\"],\"annotated\":true,\"retired\":true,\"notes\":[{"
          "\"attester\":\"alice\",\"message\":\"first cut\"}],\"retirements\":[{"
          "\"attester\":\"alice\",\"reason\":\"superseded\"}]},{\"name\":\"v2\",\"status\":"
          "\"resolved\",\"change\":\"" +
          r.c2_full +
          "\",\"attesters\":[\"alice\"],\"annotated\":false,\"retired\":false,\"notes\":[],"
          "\"retirements\":[]}]}\n");
}

TEST(Tag, LandmarksResolveThroughBuoyAfterRetirement) {
  LaneRepo r;
  // Puts v1 on the first change and v2 on the second. `attest` without a role records "reviewed",
  // also on the second, which sets up the tie checked below.
  ASSERT_EQ(r.s.run({"tag", "v1", "HEAD~1", "-m", "first cut"}).status, 0);
  ASSERT_EQ(r.s.run({"tag", "v2"}).status, 0);
  ASSERT_EQ(r.s.run({"attest", "HEAD"}).status, 0);
  ASSERT_EQ(r.s.run({"tag", "--retire", "v1"}).status, 0);
  const Result v1 = r.s.run({"buoy", "v1"});
  EXPECT_EQ(v1.status, 0) << v1.err;
  EXPECT_TRUE(v1.out.starts_with("buoy (v1): " + r.c1 + " — attested by alice\n")) << v1.out;
  EXPECT_NE(v1.out.find("retired"), std::string::npos) << v1.out;

  // "reviewed" and v2 sit on HEAD itself, so neither is nearer. The tie exits with 3, which a
  // script can tell from the 1 of an ordinary refusal.
  const Result tied = r.s.run({"buoy", "--nearest", "HEAD"});
  EXPECT_EQ(tied.status, 3);
  EXPECT_TRUE(
      tied.err.starts_with("varn: 2 landmarks all name " + r.c2 + " itself (reviewed, v2) — "))
      << tied.err;
  // Naming a landmark settles the tie. The answer reads name, distance, change: HEAD is one step
  // past v1, giving "v1-1-" and the id. At distance 0, on the next line, the name stands alone.
  expect_ok(r.s.run({"buoy", "--nearest", "HEAD", "v1"}), "v1-1-" + r.c2 + "\n");
  expect_ok(r.s.run({"buoy", "--nearest", "HEAD~1", "v1"}), "v1\n");
  // A sign-off role is listed like any landmark.
  const Result listed = r.s.run({"tag", "--porcelain"});
  // Three rows, since the retired v1 still counts. "reviewed" comes first although it was recorded
  // after v1 and v2, so the listing does not follow recording order.
  EXPECT_EQ(text_lines(listed.out).size(), 3u) << listed.out;
  EXPECT_TRUE(listed.out.starts_with("L\treviewed\t" + r.c2_full + "\talice\t-\t-\n"))
      << listed.out;
}

TEST(ManifestVerb, EmptyThenAFileGrantAndTheRawRecords) {
  LaneRepo r;
  expect_ok(r.s.run({"manifest"}), "no grants recorded, and no attestations\n");
  expect_ok(r.s.run({"manifest", "--porcelain"}), "");
  expect_ok(r.s.run({"manifest", "--json"}), "{\"contract\":14,\"grants\":[],\"records\":[]}\n");

  const std::string file = (r.s.home() / "for-bob.bundle").string();
  const Result granted = r.s.run({"grant", "a.txt", "bob", file});
  ASSERT_EQ(granted.status, 0) << granted.err;
  const Result table = r.s.run({"manifest"});
  const std::vector<std::string> lines = text_lines(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_EQ(lines[0], "granted_at   grantee          grantor          oid");
  EXPECT_EQ(lines[1], std::string(72, '-'));
  EXPECT_TRUE(lines[2].starts_with("1700000000   bob              (file)           ")) << lines[2];
  // The widths are 13 for the time, 17 each for the grantee and grantor, and 8 digits of the id,
  // 55 in total. The id itself is not known to the test, so only its length is checked.
  EXPECT_EQ(lines[2].size(), 13u + 17u + 17u + 8u) << lines[2];
}

TEST(ManifestVerb, RawRecordsInHumanForm) {
  LaneRepo r;
  // Five commands make six records, because the tag with a message writes two. Removing the note
  // and retiring the landmark add rows and take none away.
  ASSERT_EQ(r.s.run({"attest", "HEAD~1"}).status, 0);
  ASSERT_EQ(r.s.run({"tag", "v1", "HEAD~1", "-m", "first cut"}).status, 0);
  ASSERT_EQ(r.s.run({"tag", "--retire", "v1"}).status, 0);
  ASSERT_EQ(r.s.run({"notes", "add", "HEAD~1", "-m", "one\ntwo"}).status, 0);
  ASSERT_EQ(r.s.run({"notes", "remove", "HEAD~1"}).status, 0);
  // Every record, superseded ones included, by change, signer and role bytes.
  std::string rows = "no grants recorded\n\nattestations:\n";
  // The expected order is by role, not by time: "reviewed" was recorded first but is listed fifth.
  // The note's text is "one\ntwo", and the row shows its first line followed by an ellipsis, so
  // each record stays on one line.
  for (const std::string_view role :
       {"landmark \"v1\" — note: first cut", "landmark \"v1\" — retired", "note: one …",
        "note removed", "reviewed", "v1"}) {
    rows += "  " + r.c1 + "  alice (" + std::string(role) + ")\n";
  }
  expect_ok(r.s.run({"manifest"}), rows);
}

}  // namespace
}  // namespace varn::test
