// `varn heads` as a user sees it: one head after two signed changes, the working change in
// progress as a head of its own, and a fork giving one row per head.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Every file under the store with its bytes, to show a read wrote nothing.
std::vector<std::pair<std::string, std::string>> heads_store_files(const Session& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.work() / ".varn")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two signed changes: c1 records a.txt, c2 changes it. The working change after them is fresh,
// recorded nowhere, so c2 is the one head.
struct HeadsTwoChanges {
  Session s;
  std::string c1;         // 8 hex digits
  std::string c2;         // 8 hex digits
  std::string c2_change;  // 32 letters
  std::string c3_change;  // 32 letters: the fresh change after c2

  HeadsTwoChanges() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    const Result one = s.run({"new", "-m", "c1"});
    c1 = word_after(one.out, "finalized working change ", 8);
    c2_change = word_after(one.out, "started fresh change ", 32);
    s.write_file("a.txt", "two\n");
    const Result two = s.run({"new", "-m", "c2"});
    c2 = word_after(two.out, "finalized working change ", 8);
    c3_change = word_after(two.out, "started fresh change ", 32);
    EXPECT_EQ(c2.size(), 8u) << two.out << two.err;
    EXPECT_EQ(c2_change.size(), 32u) << one.out << one.err;
  }
};

TEST(Heads, TwoSignedChangesMakeOneHeadInEveryShape) {
  HeadsTwoChanges h;
  const auto before = heads_store_files(h.s);
  expect_ok(h.s.run({"heads"}),
            "1 head\n"
            "@ " +
                h.c2 +
                "  c2\n"
                "    alice · 2026-01-02 03:04:05 UTC · no mirror main to compare against · 2 "
                "change(s) of its own, 0 shared · change " +
                h.c2_change.substr(0, 8) +
                "\n"
                "    introduced by op 3 (new) — finalize " +
                h.c2 + "\n");

  const Result porcelain = h.s.run({"heads", "--porcelain"});
  const std::vector<std::string> lines = text_lines(porcelain.out);
  ASSERT_EQ(lines.size(), 1u) << porcelain.out;
  const std::vector<std::string> fields = tab_fields(lines[0]);
  ASSERT_EQ(fields.size(), 12u) << lines[0];
  const std::string version = fields[1];
  EXPECT_EQ(version.substr(0, 8), h.c2);
  EXPECT_EQ(version.size(), 64u);
  const std::string change = letters_to_hex(h.c2_change);
  expect_ok(porcelain, "@\t" + version + "\t" + change + "\talice\t" + std::string(kFixedClock) +
                           "\t-\t2\t0\t3\tnew\t-\tc2\n");

  const std::string json =
      "{\"contract\":14,\"heads\":[{\"version\":\"" + version + "\",\"change\":\"" + change +
      "\",\"subject\":\"c2\",\"author\":\"alice\",\"authored_at\":" + std::string(kFixedClock) +
      ",\"landed\":null,\"own\":2,\"shared\":0,\"op\":3,\"op_command\":"
      "\"new\",\"op_description\":\"finalize " +
      h.c2 +
      "\",\"current\":true,\"working\":false,\"empty\":false,"
      "\"superseded\":false}]}\n";
  expect_ok(h.s.run({"heads", "--json"}), json);
  expect_ok(h.s.run({"heads", "--porcelain", "--json"}), json);

  // A read: no operation recorded, nothing under the store touched.
  EXPECT_EQ(heads_store_files(h.s), before);
}

TEST(Heads, TheWorkingChangeInProgressIsTheCurrentHead) {
  HeadsTwoChanges h;
  h.s.write_file("a.txt", "three\n");
  const Result described = h.s.run({"describe", "-m", "wip"});
  const std::string wip = word_after(described.out, "described working change ", 8);
  ASSERT_EQ(wip.size(), 8u) << described.out << described.err;
  expect_ok(h.s.run({"heads"}),
            "1 head\n"
            "@ " +
                wip +
                "  wip\n"
                "    alice · 2026-01-02 03:04:05 UTC · no mirror main to compare against · 3 "
                "change(s) of its own, 0 shared · change " +
                h.c3_change.substr(0, 8) +
                "\n"
                "    the working change in progress here — unsigned work, not a line\n"
                "    introduced by op 4 (describe) — named \"wip\"\n");
  const std::vector<std::string> fields =
      tab_fields(text_lines(h.s.run({"heads", "--porcelain"}).out).at(0));
  ASSERT_EQ(fields.size(), 12u);
  EXPECT_EQ(fields[0], "@");
  EXPECT_EQ(fields[10], "working");
  const std::string json = h.s.run({"heads", "--json"}).out;
  EXPECT_NE(json.find("\"current\":true,\"working\":true,\"empty\":false"), std::string::npos)
      << json;
}

TEST(Heads, AForkGivesARowPerHeadMarkingTheOneTheViewIsPinnedTo) {
  HeadsTwoChanges h;
  // Pin the view to c1 through the position's tip file, so the next change forks from it.
  const Result evolog = h.s.run({"evolog", h.c1, "--porcelain"});
  const std::string c1_hex = word_after(evolog.out, "E\t", 64);
  ASSERT_EQ(c1_hex.substr(0, 8), h.c1) << evolog.out << evolog.err;
  h.s.pin_tip(c1_hex);
  h.s.write_file("b.txt", "side\n");
  const Result forked = h.s.run({"new", "-m", "c3"});
  const std::string c3 = word_after(forked.out, "finalized working change ", 8);
  ASSERT_EQ(c3.size(), 8u) << forked.out << forked.err;

  // Each head owns its tip and shares c1; the new change, where the view now stands, is `@`.
  const auto rows = [](std::string_view mark, const std::string& version, std::string_view subject,
                       const std::string& change, int op) {
    return std::string(mark) + " " + version + "  " + std::string(subject) +
           "\n    alice · 2026-01-02 03:04:05 UTC · no mirror main to compare against · 1 "
           "change(s) of its own, 1 shared · change " +
           change.substr(0, 8) + "\n    introduced by op " + std::to_string(op) +
           " (new) — finalize " + version + "\n";
  };
  const std::string c2_rows = rows("H", h.c2, "c2", h.c2_change, 3);
  const std::string c3_rows = rows("@", c3, "c3", h.c3_change, 4);
  // Rows come in ascending order of version id.
  expect_ok(h.s.run({"heads"}), "2 heads\n" + (h.c2 < c3 ? c2_rows + c3_rows : c3_rows + c2_rows));

  const std::vector<std::string> lines = text_lines(h.s.run({"heads", "--porcelain"}).out);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = tab_fields(line);
    ASSERT_EQ(fields.size(), 12u) << line;
    EXPECT_EQ(fields[0], fields[11] == "c3" ? "@" : "H") << line;
    EXPECT_EQ(fields[6] + "/" + fields[7] + "/" + fields[10], "1/1/-") << line;
  }
}

TEST(Heads, OutsideARepositoryIsRefused) {
  Session s;
  expect_refused(s.run({"heads"}),
                 refusal("not a varn repo at . or any parent directory (no .varn/). Run `varn "
                         "init` first."));
}

}  // namespace
}  // namespace varn::test
