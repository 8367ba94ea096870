// Verbs on a disk that stops taking the store's writes part-way (nearly full, or read-only): a
// verb whose record fails leaves the working tree as it found it, so that run again it meets the
// disk as the first run did; and a verb whose work is done but whose operation the log could not
// take says so and exits non-zero, since `undo` would step back the operation before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Every file of the working tree, the store left out, by path.
std::map<std::string, std::string> tree_files(const Session& s) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(s.work()); it != fs::end(it); ++it) {
    if (it->path().filename() == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files[fs::relative(it->path(), s.work()).string()] = s.read_file(it->path());
  }
  return files;
}

std::string quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    std::string escaped;
    for (const char c : word) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " '" + escaped + "'";
  }
  return line;
}

// Runs `varn <words>` where no file may grow past a few kilobytes, the way a nearly full disk
// takes a small file and refuses a larger one: the file-size limit, with the signal it raises
// ignored so that the write fails with an error instead of ending the run.
Result run_on_nearly_full_disk(const Session& s, const std::vector<std::string>& words) {
  return s.run_shell("trap '' XFSZ; ulimit -f 16; exec \"$1\"" + quoted(words));
}

// 300 files beside the ones a case works on: the store's key and digest files then outgrow what
// the nearly full disk takes, while each file of the tree still fits.
void many_files(const Session& s) {
  for (int i = 0; i < 300; ++i) {
    s.write_file("many/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  }
}

void record(const Session& s, const std::string& subject) {
  const Result made = s.run({"new", "-m", subject});
  ASSERT_EQ(made.status, 0) << made.err;
}

// "base" holds a.txt; "second" changes it and adds b.txt; "third" puts both back as "base" had
// them. Picking "second" again, or reverting "third", changes a.txt and adds b.txt.
void picked_line(const Session& s) {
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  many_files(s);
  s.write_file("a.txt", "a\n");
  record(s, "base");
  s.write_file("a.txt", "a2\n");
  s.write_file("b.txt", "b\n");
  record(s, "second");
  s.write_file("a.txt", "a\n");
  fs::remove(s.work() / "b.txt");
  record(s, "third");
}

// A pick whose record the disk refuses puts the tree back, and run again once the disk takes
// writes it applies. Left on disk, its result would have been taken in by the second run as the
// user's own edits, leaving nothing to apply ("nothing to apply", exit 0).
TEST(RecordFailure, APickWhoseRecordFailsLeavesTheTreeAsItFoundIt) {
  const std::vector<std::vector<std::string>> picks = {{"cherry-pick", "HEAD~1"},
                                                       {"revert", "HEAD"}};
  for (const std::vector<std::string>& pick : picks) {
    SCOPED_TRACE(pick[0]);
    Session s;
    picked_line(s);
    const auto before = tree_files(s);

    const Result refused = run_on_nearly_full_disk(s, pick);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("varn: backend error: write ")) << refused.err;
    EXPECT_TRUE(
        refused.err.ends_with(": File too large\n  nothing was recorded, and the working tree "
                              "is as the " +
                              pick[0] + " found it\n"))
        << refused.err;
    EXPECT_EQ(tree_files(s), before);
    const std::string clean = s.run({"status"}).out;
    EXPECT_TRUE(clean.ends_with(" is empty (no changes since the last `new`)\n")) << clean;

    const Result applied = s.run(pick);
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find(" as "), std::string::npos) << applied.out;
    EXPECT_EQ(s.read_file("a.txt"), "a2\n");
    EXPECT_EQ(s.read_file("b.txt"), "b\n");
    const std::vector<std::string> rows = text_lines(s.run({"status"}).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].starts_with("  M  a.txt ")) << rows[1];
    EXPECT_TRUE(rows[2].starts_with("  +  b.txt ")) << rows[2];
  }
}

// A resolution whose record the disk refuses puts the conflicted file back; the disk has no room
// to write its old bytes again, so the file is put back by name, not rewritten.
TEST(RecordFailure, AResolutionWhoseRecordFailsPutsTheFileBack) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  many_files(s);
  s.write_file("a.txt", "one\n");
  record(s, "base");
  s.write_file("a.txt", "two\n");
  record(s, "second");
  std::string large;
  for (int i = 0; i < 4000; ++i) large += std::to_string(i) + "\n";
  s.write_file("a.txt", large);
  record(s, "third");
  ASSERT_EQ(s.run({"revert", "HEAD~1"}).status, 0);
  ASSERT_EQ(s.read_file("a.txt"), large);
  s.write_file("../answer.txt", "resolved\n");
  const std::string answer = (s.work().parent_path() / "answer.txt").string();

  const Result refused = run_on_nearly_full_disk(s, {"resolve", "a.txt", answer});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.ends_with(": File too large\n  nothing was recorded, and a.txt is as it was\n"))
      << refused.err;
  EXPECT_EQ(s.read_file("a.txt"), large);
  EXPECT_NE(s.run({"conflicts"}).out.find("conflict at a.txt\n"), std::string::npos);

  const Result resolved = s.run({"resolve", "a.txt", answer});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_EQ(s.read_file("a.txt"), "resolved\n");
}

struct UnloggedCase {
  const char* name;
  // Runs before the log stops taking records.
  std::function<void(const Session&)> prepare;
  // The verb's words; kNewestChange stands for the change id of the newest finalized change.
  std::vector<std::string> verb;
};

constexpr std::string_view kNewestChange = "<newest change>";

std::string newest_change(const Session& s) {
  for (const std::string& line : text_lines(s.run({"log", "--porcelain"}).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() >= 3 && fields[0] == "*") return change_letters(fields[2]);
  }
  return "(none)";
}

// Every verb that records an operation: when the log cannot take the record, the work stands and
// is reported, the warning says the log will not see it, and the exit status is 1.
TEST(RecordFailure, AnOperationTheLogCouldNotTakeFailsTheRun) {
  const auto nothing = [](const Session&) {};
  const auto edited = [](const Session& s) { s.write_file("d.txt", "d\n"); };
  const auto reverted = [](const Session& s) { ASSERT_EQ(s.run({"revert", "HEAD~1"}).status, 0); };
  const auto junk = [](const Session& s) { s.write_file("junk", "j\n"); };
  const std::vector<UnloggedCase> cases = {
      {"describe", edited, {"describe", "-m", "named"}},
      {"new", edited, {"new", "-m", "named"}},
      {"edit", nothing, {"edit", std::string(kNewestChange)}},
      {"revert", nothing, {"revert", "HEAD~1"}},
      {"cherry-pick", reverted, {"cherry-pick", "HEAD~1"}},
      {"duplicate", nothing, {"duplicate", "HEAD", "--after", "HEAD~2"}},
      {"squash", edited, {"squash"}},
      {"move", nothing, {"move", "HEAD", "--onto", "HEAD~2"}},
      {"clean", junk, {"clean", "--force"}},
  };
  const std::string warning = "warning: the operation log could not record this operation (";
  const std::string done =
      "): backend error: ./.varn/ops: Is a directory\n  the operation itself is done, but `varn "
      "undo` and `varn op log` will not see it\n";
  for (const UnloggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    init_three_change_line(s);
    c.prepare(s);
    std::vector<std::string> verb = c.verb;
    for (std::string& word : verb) {
      if (word == kNewestChange) word = newest_change(s);
    }
    const fs::path ops = s.work() / ".varn" / "ops";
    const std::string logged = s.read_file(".varn/ops");
    fs::remove(ops);
    fs::create_directory(ops);

    const Result r = s.run(verb);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out, "");
    EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
    EXPECT_NE(r.err.find(done), std::string::npos) << r.err;

    fs::remove(ops);
    s.write_file(".varn/ops", logged);
    EXPECT_EQ(s.run({"op", "log"}).status, 0);
  }
}

}  // namespace
}  // namespace varn::test
