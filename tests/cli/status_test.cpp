// `varn status` as a user runs it: the working change in each shape, a tree with no working
// change and an empty one, the pathspec refusal, the stat cache left alone when nothing changed,
// and the remote line of a remote that is not configured or cannot be reached.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Whether the text is exactly `n` characters, each between `low` and `high` or a digit when
// `digits` holds.
bool status_all_of(std::string_view text, std::size_t n, char low, char high, bool digits) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= low && c <= high) || (digits && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The "@" line's change and version fields, when the text starts with an "@" line of that shape
// ("-" for an absent field).
struct StatusAtLine {
  std::string change;
  std::string version;
  std::string rest;  // the lines after it
};
std::optional<StatusAtLine> status_at_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string::npos || !text.starts_with("@\t")) return std::nullopt;
  const std::string line = text.substr(2, end - 2);
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  StatusAtLine at{line.substr(0, tab), line.substr(tab + 1), text.substr(end + 1)};
  const bool change_ok = at.change == "-" || status_all_of(at.change, 32, 'a', 'f', true);
  const bool version_ok = at.version == "-" || status_all_of(at.version, 64, 'a', 'f', true);
  if (!change_ok || !version_ok) return std::nullopt;
  return at;
}

// A repository whose finalized change records a.txt, b.txt and docs/c.md, then a working change
// "wip" that edits a.txt only.
struct StatusRepo {
  Session s;
  StatusRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "alpha\n");
    s.write_file("b.txt", "beta\n");
    s.write_file("docs/c.md", "gamma\n");
    const Result r = s.run({"new", "-m", "first"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  void start_wip() {
    s.write_file("a.txt", "alpha, edited\n");
    const Result r = s.run({"describe", "-m", "wip"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(Status, WorkingChangeInEveryShape) {
  StatusRepo h;
  h.start_wip();

  const Result porcelain = h.s.run({"status", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_EQ(porcelain.err, "");
  // Every kept file is listed, not only the edited one.
  const auto at = status_at_line(porcelain.out);
  ASSERT_TRUE(at && at->change != "-" && at->version != "-") << porcelain.out;
  EXPECT_EQ(at->rest, "~\ta.txt\tinternal\n~\tb.txt\tinternal\n~\tdocs/c.md\tinternal\n");
  const std::string change = at->change;
  const std::string version = at->version;

  expect_ok(h.s.run({"status", "--json"}),
            "{\"contract\":14,\"change\":\"" + change + "\",\"version\":\"" + version +
                "\",\"working\":[{\"path\":\"a.txt\",\"visibility\":\"internal\"},"
                "{\"path\":\"b.txt\",\"visibility\":\"internal\"},"
                "{\"path\":\"docs/c.md\",\"visibility\":\"internal\"}],\"remote\":null}\n");

  // The human line: the change id's first 4 bytes as letters k..z, the version's as hex.
  const std::string line =
      "working change " + change_handle(change) + "  " + version.substr(0, 8) + "  \"wip\"\n";
  expect_ok(h.s.run({"status"}), line + "  M  a.txt                  internal\n");
  // More edits: a new live version, and one row per differing path.
  h.s.write_file("new.txt", "fresh\n");
  std::filesystem::remove(h.s.work() / "b.txt");
  const Result more = h.s.run({"status"});
  EXPECT_EQ(more.status, 0) << more.err;
  EXPECT_NE(more.out, line + "  M  a.txt                  internal\n");
  EXPECT_TRUE(more.out.starts_with("working change " + change_handle(change) + "  ")) << more.out;
  EXPECT_TRUE(
      more.out.ends_with("  \"wip\"\n"
                         "  M  a.txt                  internal\n"
                         "  -  b.txt                  internal\n"
                         "  +  new.txt                internal\n"))
      << more.out;

  // A pathspec narrows both the rows and the listing, from any directory.
  const Result narrowed = h.s.run({"status", "--", "../a.txt"}, {}, "docs");
  EXPECT_EQ(narrowed.status, 0) << narrowed.err;
  EXPECT_TRUE(narrowed.out.ends_with("  M  a.txt                  internal\n")) << narrowed.out;
  const Result narrowed_rows = h.s.run({"status", "--porcelain", "--path", "docs"});
  EXPECT_TRUE(narrowed_rows.out.ends_with("\n~\tdocs/c.md\tinternal\n")) << narrowed_rows.out;
}

// A description is the author's own text: its control characters are shown as pictures, so it
// cannot start a forged row or steer the terminal.
TEST(Status, ADescriptionCannotForgeARow) {
  StatusRepo h;
  h.s.write_file("a.txt", "alpha, edited\n");
  ASSERT_EQ(h.s.run({"describe", "-m", "wip\n  +  forged.txt  internal\x1b[2J"}).status, 0);
  const Result r = h.s.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"wip\u240a  +  forged.txt  internal\u241b[2J\"\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(Status, EmptyAndAbsentWorkingChange) {
  StatusRepo h;
  // Right after `new`: a change id, no version, nothing listed.
  const Result porcelain = h.s.run({"status", "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  const auto at = status_at_line(porcelain.out);
  ASSERT_TRUE(at && at->change != "-" && at->version == "-" && at->rest.empty()) << porcelain.out;
  const std::string change = at->change;
  expect_ok(h.s.run({"status", "--json"}), "{\"contract\":14,\"change\":\"" + change +
                                               "\",\"version\":null,\"working\":[],"
                                               "\"remote\":null}\n");
  const Result human = h.s.run({"status"});
  EXPECT_EQ(human.status, 0) << human.err;
  const std::string empty_tail = " is empty (no changes since the last `new`)\n";
  EXPECT_TRUE(human.out.starts_with("working change ") && human.out.ends_with(empty_tail) &&
              status_all_of(human.out.substr(15, human.out.size() - 15 - empty_tail.size()), 8, 'k',
                            'z', false))
      << human.out;

  // With the pending change's file gone, the position has no working change.
  std::filesystem::remove(h.s.work() / ".varn/next-change");
  expect_ok(h.s.run({"status"}),
            "no working change (run `varn describe -m \"<subject>\"` to start one)\n");
  expect_ok(h.s.run({"status", "--porcelain"}), "@\t-\t-\n");
  expect_ok(h.s.run({"status", "--json"}),
            "{\"contract\":14,\"change\":null,\"version\":null,\"working\":[],\"remote\":null}\n");
}

// The author's own sealed files, recorded and left as they were: content the author may open,
// and content sealed under an embargo that has not ended, whose key waits in this store's escrow
// and which the comparison must not open early.
TEST(Status, TheAuthorsOwnSealedFilesLeaveTheWorkingChangeEmpty) {
  const struct {
    const char* rule;
  } cases[] = {{"sealed/** restricted=alice\n"}, {"sealed/** embargoed=1900000000\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
    s.write_file(".varnattributes", c.rule);
    s.write_file("sealed/e.txt", "X\n");
    const Result recorded = s.run({"new", "-m", "sealed"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;

    const Result human = s.run({"status"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_TRUE(human.out.starts_with("working change ") &&
                human.out.ends_with(" is empty (no changes since the last `new`)\n"))
        << human.out;
    const Result json = s.run({"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"version\":null,\"working\":[]"), std::string::npos) << json.out;
  }
}

TEST(Status, PathspecMatchingNothingIsRefused) {
  StatusRepo h;
  const std::string refused = refusal(
      "pathspec 'nothere' matched no path — an empty answer here would read exactly like a "
      "clean one, so it is refused rather than printed");
  // Refused in an empty working change, a working change with edits, and without one.
  for (const char* mode : {"--porcelain", "--json"}) {
    const Result r = h.s.run({"status", mode, "--", "nothere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  expect_refused(h.s.run({"status", "--", "nothere"}), refused);
  h.start_wip();
  expect_refused(h.s.run({"status", "--", "nothere"}), refused);
  // `heads` goes too: it names the working version, and a position file naming a version
  // nothing holds is refused before any pathspec is read.
  std::filesystem::remove(h.s.work() / ".varn/working");
  std::filesystem::remove(h.s.work() / ".varn/working-change");
  std::filesystem::remove(h.s.work() / ".varn/next-change");
  std::filesystem::remove(h.s.work() / ".varn/heads");
  expect_refused(h.s.run({"status", "--", "nothere"}), refused);
}

TEST(Status, SecondRunOfAnUnchangedTreeWritesNoStatCache) {
  StatusRepo h;
  h.start_wip();
  // Files written within the last second cannot be trusted on their times yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(h.s.run({"status"}).status, 0);
  const auto cache = h.s.work() / ".varn/stat-cache";
  const std::string before = h.s.read_file(".varn/stat-cache");
  const auto written = std::filesystem::last_write_time(cache);
  const Result again = h.s.run({"status"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(std::filesystem::last_write_time(cache), written);
  EXPECT_EQ(h.s.read_file(".varn/stat-cache"), before);
}

// A file whose time moved but whose bytes did not is read once: that status answers as before
// and refreshes the file's entry, and the next one finds every entry standing and writes nothing.
TEST(Status, ATouchedFileIsReadOnceAndItsEntryRefreshed) {
  StatusRepo h;
  const auto aged = [&h](const std::string& path, std::chrono::minutes ago) {
    std::filesystem::last_write_time(h.s.work() / path,
                                     std::filesystem::file_time_type::clock::now() - ago);
  };
  for (const char* path : {"a.txt", "b.txt", "docs/c.md"}) aged(path, std::chrono::minutes(60));
  const Result first = h.s.run({"status"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string settled = h.s.read_file(".varn/stat-cache");
  expect_ok(h.s.run({"status"}), first.out);
  EXPECT_EQ(h.s.read_file(".varn/stat-cache"), settled);

  aged("b.txt", std::chrono::minutes(30));
  expect_ok(h.s.run({"status"}), first.out);
  const std::string refreshed = h.s.read_file(".varn/stat-cache");
  EXPECT_NE(refreshed, settled);
  const auto written = std::filesystem::last_write_time(h.s.work() / ".varn/stat-cache");
  expect_ok(h.s.run({"status"}), first.out);
  EXPECT_EQ(h.s.read_file(".varn/stat-cache"), refreshed);
  EXPECT_EQ(std::filesystem::last_write_time(h.s.work() / ".varn/stat-cache"), written);
}

// Every object file under `.varn/objects` overwritten with bytes that open to nothing.
void status_damage_every_object(const Session& s) {
  for (const auto& entry : std::filesystem::directory_iterator(s.work() / ".varn/objects")) {
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "damaged";
  }
}

// What `new` sealed it knows the digests of, so a later comparison opens no object: with every
// object file damaged, status and the path list still answer as before. Without the record the
// same comparison must open the objects, and a damaged one is an error naming it and its path,
// never a row that reads as an edit.
TEST(Status, AfterNewTheComparisonOpensNoObjectAndDamageIsNamed) {
  StatusRepo h;
  const Result empty = h.s.run({"status"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  h.s.write_file("a.txt", "alpha, edited\n");
  const Result edited = h.s.run({"status"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_TRUE(edited.out.ends_with("  M  a.txt                  internal\n")) << edited.out;
  const Result listed = h.s.run({"diff"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string record = h.s.read_file(".varn/object-digests");

  status_damage_every_object(h.s);
  expect_ok(h.s.run({"status"}), edited.out);
  expect_ok(h.s.run({"diff"}), listed.out);
  // The lines of a change need the object itself: its damage is named, not passed on raw.
  const Result content = h.s.run({"diff", "--content"});
  EXPECT_EQ(content.status, 1);
  EXPECT_TRUE(content.err.starts_with("varn: cannot read a.txt: its recorded object "))
      << content.err;
  h.s.write_file("a.txt", "alpha\n");
  expect_ok(h.s.run({"status"}), empty.out);
  h.s.write_file("a.txt", "alpha, edited\n");

  std::filesystem::remove(h.s.work() / ".varn/object-digests");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"diff", "--stat"}}) {
    const Result damaged = h.s.run(args);
    EXPECT_EQ(damaged.status, 1) << args[0];
    EXPECT_EQ(damaged.out, "") << args[0];
    const std::string object = word_after(damaged.err, "its recorded object ", 64);
    EXPECT_TRUE(damaged.err.starts_with("varn: cannot compare a.txt: its recorded object "))
        << damaged.err;
    EXPECT_TRUE(std::filesystem::exists(h.s.work() / ".varn/objects" / object)) << damaged.err;
    EXPECT_NE(damaged.err.find("the store's copy is missing or damaged"), std::string::npos)
        << damaged.err;
    // A failed comparison records nothing, not even what it opened.
    EXPECT_FALSE(std::filesystem::exists(h.s.work() / ".varn/object-digests"));
  }
  // The record put back answers again; but an object file that is gone is never taken on its
  // word: that is the same error.
  h.s.write_file(".varn/object-digests", record);
  expect_ok(h.s.run({"status"}), edited.out);
  for (const auto& entry : std::filesystem::directory_iterator(h.s.work() / ".varn/objects")) {
    std::filesystem::remove(entry.path());
  }
  const Result missing = h.s.run({"status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("varn: cannot compare a.txt: its recorded object "))
      << missing.err;
}

// The record of opened objects only saves work: whatever is wrong with its file, status gives
// the same answer, and the file it leaves is whole again.
TEST(Status, ADamagedDigestRecordGivesTheSameAnswer) {
  StatusRepo h;
  h.start_wip();
  h.s.write_file("docs/c.md", "gamma, edited\n");
  const Result expected = h.s.run({"status"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  const std::string whole = h.s.read_file(".varn/object-digests");
  ASSERT_TRUE(whole.starts_with("varn-object-digests 1\n"));
  std::string flipped = whole;
  flipped[30] = static_cast<char>(flipped[30] ^ 1);
  for (const std::string& damage :
       {std::string(), std::string("garbage"), whole.substr(0, whole.size() - 1), flipped,
        "varn-object-digests 2\n" + whole.substr(22)}) {
    h.s.write_file(".varn/object-digests", damage);
    expect_ok(h.s.run({"status"}), expected.out);
    // Rewritten from what this run opened: a header, whole records and the checksum.
    const std::string rewritten = h.s.read_file(".varn/object-digests");
    EXPECT_TRUE(rewritten.starts_with("varn-object-digests 1\n"));
    EXPECT_TRUE(rewritten.size() > 54 && (rewritten.size() - 54) % 64 == 0) << rewritten.size();
    expect_ok(h.s.run({"status"}), expected.out);
  }
}

TEST(Status, RemoteLineWithoutARemoteAndWithOneThatIsDown) {
  StatusRepo h;
  h.start_wip();
  const Result bare = h.s.run({"status"});
  ASSERT_EQ(bare.status, 0) << bare.err;

  // No remote configured: an [info] line, and success.
  expect_ok(h.s.run({"status", "--unpushed"}),
            bare.out +
                "  [info] remote  no remote 'origin' configured — use `varn remote add origin "
                "<url>` or pass a URL directly\n");

  // A configured remote that is down is reported with the transport's text, not a failure.
  h.s.write_file(".varn/config", "origin = http://127.0.0.1:1\n");
  const std::string offline =
      "  ⚠ remote origin  cannot tell — could not reach it\n"
      "    http: haves failed against http://127.0.0.1:1/haves: could not reach it (…).\n"
      "      check the URL and that the relay is up (`varn remote info <name>` probes it)\n";
  // `--remote <name>` alone asks the question too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--unpushed"},
        std::vector<std::string>{"status", "--remote", "origin"}}) {
    const Result r = h.s.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_transport_errors(r.out), bare.out + offline);
  }
  const Result porcelain = h.s.run({"status", "--porcelain", "--unpushed"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  EXPECT_TRUE(porcelain.out.ends_with("\nR\torigin\toffline\t-\t-\t-\n")) << porcelain.out;
  const Result json = h.s.run({"status", "--json", "--unpushed"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(mask_transport_errors(json.out).ends_with(
      ",\"remote\":{\"name\":\"origin\",\"state\":\"offline\",\"unpushed\":"
      "null,\"unpulled\":null,\"unheld_heads\":null,\"why\":\"http: haves "
      "failed against http://127.0.0.1:1/haves: could not reach it (…).\\n  "
      "check the URL and that the relay is up (`varn remote info <name>` "
      "probes it)\"}}\n"))
      << json.out;
}

}  // namespace
}  // namespace varn::test
