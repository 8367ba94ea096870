// `varn seek` asking this repository which paths a pathspec admits and which recorded lines
// match, in the human, porcelain and JSON shapes, bounded, and labelled by the rules on disk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/seek_fixture.hpp"

namespace varn::test {
namespace {

struct SeekCase {
  std::vector<std::string> args;
  std::string out;
};

// Each answer exactly, and nothing under `.varn/` written by any of them.
void seek_expect_all(const Session& s, const std::vector<SeekCase>& cases) {
  const auto before = store_file_bytes(s.work());
  for (const SeekCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const Result got = s.run(c.args);
    EXPECT_EQ(got.out, c.out) << shown;
    EXPECT_EQ(got.err, "") << shown;
    EXPECT_EQ(got.status, 0) << shown;
  }
  EXPECT_EQ(store_file_bytes(s.work()), before);
}

TEST(SeekQuestions, ListingInEveryShape) {
  SeekRepo r;
  const std::string& v = r.one;
  const std::string skipped(SeekRepo::kSkipped);
  auto row = [&](const std::string& path, const std::string& label) {
    return "{\"change\":\"" + v + "\",\"path\":\"" + path + "\",\"visibility\":\"" + label +
           "\",\"hits\":[]}";
  };
  const std::string head =
      "{\"contract\":14,\"target\":{\"kind\":\"varn-local\",\"spelling\":\"-\","
      "\"resolved\":\"" +
      r.resolved() + "\"},\"at\":[\"" + v + "\"],\"rows\":[";
  seek_expect_all(
      r.s,
      {
          {{"seek"},
           ".varnattributes\tinternal\na/b\tinternal\na.b\tinternal\ndocs/guide.md\tinternal\n"
           "docs/naive.txt\tinternal\nnotes.md\trestricted=alice\n" +
               skipped},
          {{"seek", "--porcelain"},
           "P\t" + v + "\tinternal\t.varnattributes\nP\t" + v + "\tinternal\ta/b\nP\t" + v +
               "\tinternal\ta.b\nP\t" + v + "\tinternal\tdocs/guide.md\nP\t" + v +
               "\tinternal\tdocs/naive.txt\nP\t" + v + "\trestricted=alice\tnotes.md\nS\t1\t-\n"},
          {{"seek", "--json"},
           head + row(".varnattributes", "internal") + "," + row("a/b", "internal") + "," +
               row("a.b", "internal") + "," + row("docs/guide.md", "internal") + "," +
               row("docs/naive.txt", "internal") + "," + row("notes.md", "restricted=alice") +
               "],\"skipped_sealed\":1,\"truncated\":false}\n"},
          // --json wins over --porcelain.
          {{"seek", "--porcelain", "--json", "--path", "a.b"},
           head + row("a.b", "internal") + "],\"skipped_sealed\":0,\"truncated\":false}\n"},
          // -i, -w, -E and -F shape a search only; a listing ignores them.
          {{"seek", "-i", "-w", "-E", "--", "docs"},
           "docs/guide.md\tinternal\ndocs/naive.txt\tinternal\n"},
          // A bare word is a PATH, as it is after "--" and as --path is.
          {{"seek", "docs"}, "docs/guide.md\tinternal\ndocs/naive.txt\tinternal\n"},
          {{"seek", "--path", "docs"}, "docs/guide.md\tinternal\ndocs/naive.txt\tinternal\n"},
          {{"seek", "a/b", "later.txt"}, "a/b\tinternal\n" + skipped},
          // --name matches a basename at any depth.
          {{"seek", "--name", "*.md"}, "docs/guide.md\tinternal\nnotes.md\trestricted=alice\n"},
          {{"seek", "--name", "b", "--name", "*.txt"},
           "a/b\tinternal\ndocs/naive.txt\tinternal\n" + skipped},
      });
}

TEST(SeekQuestions, SearchInEveryShape) {
  SeekRepo r;
  const std::string& v = r.one;
  const std::string skipped(SeekRepo::kSkipped);
  const std::string head =
      "{\"contract\":14,\"target\":{\"kind\":\"varn-local\",\"spelling\":\"-\","
      "\"resolved\":\"" +
      r.resolved() + "\"},\"at\":[\"" + v + "\"],\"rows\":[";
  const std::string tail = "],\"skipped_sealed\":1,\"truncated\":false}\n";
  auto row = [&](const std::string& path, const std::string& label, const std::string& hits) {
    return "{\"change\":\"" + v + "\",\"path\":\"" + path + "\",\"visibility\":\"" + label +
           "\",\"hits\":" + hits + "}";
  };
  seek_expect_all(
      r.s,
      {
          {{"seek", "--text", "needle"},
           "a/b:1:needle b\ndocs/guide.md:2:needle one\ndocs/guide.md:4:needle two\n"
           "notes.md:1:needle restricted\n" +
               skipped},
          {{"seek", "--text", "needle", "--porcelain"},
           "P\t" + v + "\tinternal\ta/b\nT\t1\tneedle b\nP\t" + v +
               "\tinternal\tdocs/guide.md\nT\t2\tneedle one\nT\t4\tneedle two\nP\t" + v +
               "\trestricted=alice\tnotes.md\nT\t1\tneedle restricted\nS\t1\t-\n"},
          {{"seek", "--text", "needle", "--json"},
           head + row("a/b", "internal", "[{\"line\":1,\"text\":\"needle b\"}]") + "," +
               row("docs/guide.md", "internal",
                   "[{\"line\":2,\"text\":\"needle one\"},{\"line\":4,\"text\":\"needle two\"}]") +
               "," +
               row("notes.md", "restricted=alice",
                   "[{\"line\":1,\"text\":\"needle restricted\"}]") +
               tail},
          {{"seek", "--text", "needle", "-l"}, "a/b\ndocs/guide.md\nnotes.md\n" + skipped},
          {{"seek", "--text", "needle", "-l", "--porcelain"},
           "P\t" + v + "\tinternal\ta/b\nP\t" + v + "\tinternal\tdocs/guide.md\nP\t" + v +
               "\trestricted=alice\tnotes.md\nS\t1\t-\n"},
          {{"seek", "--text", "needle", "--count"},
           "a/b:1\ndocs/guide.md:2\nnotes.md:1\n" + skipped},
          {{"seek", "--text", "needle", "--count", "--porcelain", "--path", "docs"},
           "P\t" + v + "\tinternal\tdocs/guide.md\nN\t2\nS\t0\t-\n"},
          {{"seek", "--text", "needle", "--count", "--json", "--path", "docs"},
           head + "{\"change\":\"" + v +
               "\",\"path\":\"docs/guide.md\",\"visibility\":\"internal\",\"hits\":[],"
               "\"hit_count\":2}],\"skipped_sealed\":0,\"truncated\":false}\n"},
          // Several patterns are their union, each line once.
          {{"seek", "--text", "needle", "--text", "one", "--text", "intro", "--path", "docs"},
           "docs/guide.md:1:intro\ndocs/guide.md:2:needle one\ndocs/guide.md:4:needle two\n"},
          {{"seek", "--text", "NEEDLE (b|dot)", "-E", "-i", "-w"},
           "a/b:1:needle b\na.b:1:Needle dot\n" + skipped},
          {{"seek", "--text", "NEED", "-i", "-w"}, "nothing found\n" + skipped},
          {{"seek", "--text", "Needle", "-F"}, "a.b:1:Needle dot\n" + skipped},
          // --max-line cuts at a character boundary: the ï takes bytes 3 and 4.
          {{"seek", "--text", "naïve", "--max-line", "4"}, "docs/naive.txt:1:naï…\n" + skipped},
          {{"seek", "--text", "naïve", "--max-line", "3", "--porcelain"},
           "P\t" + v + "\tinternal\tdocs/naive.txt\nC\t1\tna\nS\t1\t-\n"},
          {{"seek", "--text", "naïve", "--max-line", "4", "--json"},
           head +
               row("docs/naive.txt", "internal",
                   "[{\"line\":1,\"text\":\"naï\",\"clipped\":true}]") +
               tail},
          {{"seek", "--text", "naïve", "--max-line", "11"},
           "docs/naive.txt:1:naïve text\n" + skipped},
          // Nothing found is an answer in every shape.
          {{"seek", "--text", "absent"}, "nothing found\n" + skipped},
          {{"seek", "--text", "absent", "--porcelain"}, "S\t1\t-\n"},
          {{"seek", "--text", "absent", "--json"}, head + tail},
          {{"seek", "--text", "absent", "--path", "a/b"}, "nothing found\n"},
      });
}

TEST(SeekQuestions, BoundsSayWhatTheyDropped) {
  SeekRepo r;
  const std::string skipped(SeekRepo::kSkipped);
  seek_expect_all(
      r.s,
      {
          {{"seek", "--limit", "2"},
           ".varnattributes\tinternal\na/b\tinternal\n" + skipped +
               "(truncated: 2 row(s) shown)\n"},
          {{"seek", "--limit", "+3"},
           ".varnattributes\tinternal\na/b\tinternal\na.b\tinternal\n" + skipped +
               "(truncated: 3 row(s) shown)\n"},
          {{"seek", "--limit", "0"}, "nothing found\n" + skipped + "(truncated: 0 row(s) shown)\n"},
          {{"seek", "--limit", "0", "--porcelain"}, "S\t1\ttruncated\n"},
          {{"seek", "--limit", "6"},
           ".varnattributes\tinternal\na/b\tinternal\na.b\tinternal\ndocs/guide.md\tinternal\n"
           "docs/naive.txt\tinternal\nnotes.md\trestricted=alice\n" +
               skipped},
          {{"seek", "--last"},
           "notes.md\trestricted=alice\n" + skipped + "(truncated: 1 row(s) shown)\n"},
          {{"seek", "--first"},
           ".varnattributes\tinternal\n" + skipped + "(truncated: 1 row(s) shown)\n"},
          {{"seek", "--first", "--path", "a.b"}, "a.b\tinternal\n"},
          // No bound truncates an answer with no rows.
          {{"seek", "--text", "absent", "--last", "--porcelain", "--path", "a/b"}, "S\t0\t-\n"},
          {{"seek", "--text", "absent", "--limit", "0", "--porcelain", "--path", "a/b"},
           "S\t0\t-\n"},
          {{"seek", "--text", "needle", "--last", "--json", "--path", "a/b", "--path", "notes.md"},
           "{\"contract\":14,\"target\":{\"kind\":\"varn-local\",\"spelling\":\"-\",\"resolved\":"
           "\"" +
               r.resolved() + "\"},\"at\":[\"" + r.one + "\"],\"rows\":[{\"change\":\"" + r.one +
               "\",\"path\":\"notes.md\",\"visibility\":\"restricted=alice\",\"hits\":[{\"line\":1,"
               "\"text\":\"needle restricted\"}]}],\"skipped_sealed\":0,\"truncated\":true}\n"},
      });
}

TEST(SeekQuestions, LabelsFollowTheRulesOnDiskAndTheEmbargoFollowsTheClock) {
  SeekRepo r;
  // A rule written since the change was recorded relabels its rows, without a new change.
  r.s.write_file(".varnattributes",
                 "notes.md restricted=alice\nlater.txt embargoed=2067323045\ndocs/** published\n");
  expect_ok(r.s.run({"seek", "--path", "docs", "--path", "notes.md"}),
            "docs/guide.md\tpublished\ndocs/naive.txt\tpublished\nnotes.md\trestricted=alice\n");
  // Once the embargo has lifted on the repository's clock, the path reads.
  const auto before = store_file_bytes(r.s.work());
  r.s.set_env("VARN_CLOCK", "2067323046");
  expect_ok(r.s.run({"seek", "--text", "needle later"}), "later.txt:1:needle later\n");
  expect_ok(r.s.run({"seek", "--", "later.txt"}), "later.txt\tembargoed@2067323045\n");
  expect_ok(r.s.run({"seek", "--read", "later.txt"}), "needle later\n");
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(SeekQuestions, NamesAndTextFromTheTreeCannotForgeRowsOrSteerATerminal) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("tab\there.txt", "hit\there\n");
  s.write_file("e\x1b[2Jvil.txt", "\x1b]0;owned\x07 hit\n");
  ASSERT_EQ(s.run({"new", "-m", "hostile"}).status, 0);
  const std::string v = logged_versions(s).at("hostile").version;
  // A field holding a tab or line feed is written "-"; a hit text keeps its tabs, and is "-"
  // only when it holds another control character.
  expect_ok(
      s.run({"seek", "--text", "hit", "--porcelain"}),
      "P\t" + v + "\tinternal\t-\nT\t1\t-\nP\t" + v + "\tinternal\t-\nT\t1\thit\there\nS\t0\t-\n");
  expect_ok(s.run({"seek", "--text", "hit"}),
            "e\xe2\x90\x9b[2Jvil.txt:1:\xe2\x90\x9b]0;owned\xe2\x90\x87 hit\n"
            "tab\there.txt:1:hit\there\n");
  // JSON carries the text whole, escaped.
  const Result json = s.run({"seek", "--text", "owned", "--json"});
  EXPECT_NE(json.out.find("\"path\":\"e\\u001b[2Jvil.txt\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"text\":\"\\u001b]0;owned\\u0007 hit\""), std::string::npos)
      << json.out;
}


// A body the store no longer holds (lost, or never fetched) is a path the reader cannot see:
// counted, not fatal, for seek and for grep alike.
TEST(SeekQuestions, ABodyTheStoreDoesNotHoldIsCountedNotFatal) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("kept.txt", "needle\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  std::size_t removed = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(s.work() / ".varn" / "objects")) {
    if (entry.is_regular_file()) removed += std::filesystem::remove(entry.path()) ? 1 : 0;
  }
  ASSERT_GT(removed, 0u);
  auto seek = s.run({"seek", "--text", "needle", "--porcelain"});
  EXPECT_EQ(seek.status, 0) << seek.err;
  EXPECT_EQ(seek.out, "S\t1\t-\n");
  auto grep = s.run({"grep", "needle"});
  EXPECT_EQ(grep.out, "(1 sealed path(s) skipped — not readable by alice)\n") << grep.err;
}

}  // namespace
}  // namespace varn::test
