// `varn log` as a user runs it: two finalized changes in every shape, a fork listed per head with
// its shared history, narrowing by selector and path, `-n` and its refusals, `--unpushed` refusing
// rather than printing an empty listing, and a repository with nothing recorded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

std::string log_pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

constexpr std::string_view kLogWhen = "2026-01-02 03:04:05 UTC";
constexpr std::string_view kLogHeader =
    "change     version   when                    message                        vis          "
    "author\n";

// One row of the human table for a change of alice's with nothing sealed.
std::string log_row(const std::string& handle, const std::string& version,
                    std::string_view subject) {
  return log_pad(handle, 10) + " " + log_pad(version.substr(0, 8), 9) + " " +
         std::string(kLogWhen) + " " + log_pad(subject, 30) + " " + std::string(12, ' ') +
         " alice\n";
}
std::string log_working_row(const std::string& handle) {
  return handle +
         "   —         —                       (working change, empty)                   "
         "  alice\n";
}

// Two finalized changes: c1 "first subject" records a.txt, c2 "second" changes it. The working
// change is fresh and records nothing. Ids are read back from the porcelain rows.
struct LogTwoChanges {
  Session s;
  std::string c1, c2;                // 64 hex digits
  std::string c1_change, c2_change;  // 32 hex digits
  std::string working, working_change;

  LogTwoChanges() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    EXPECT_EQ(s.run({"new", "-m", "first subject"}).status, 0);
    s.write_file("a.txt", "two\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
    const std::vector<std::string> rows = text_lines(s.run({"log", "--porcelain"}).out);
    EXPECT_EQ(rows.size(), 3u);
    if (rows.size() != 3) return;
    c2 = tab_fields(rows[0])[1];
    c2_change = tab_fields(rows[0])[2];
    c1 = tab_fields(rows[1])[1];
    c1_change = tab_fields(rows[1])[2];
    working = tab_fields(rows[2])[1];
    working_change = tab_fields(rows[2])[2];
  }
};

TEST(LogCli, TwoSignedChangesInEveryShape) {
  LogTwoChanges h;
  const std::string h1 = change_handle(h.c1_change);
  const std::string h2 = change_handle(h.c2_change);
  const std::string hw = change_handle(h.working_change);

  expect_ok(h.s.run({"log"}), std::string(kLogHeader) + log_row(h2, h.c2, "second") +
                                  log_row(h1, h.c1, "first subject") + log_working_row(hw));
  expect_ok(h.s.run({"log", "--reverse"}), std::string(kLogHeader) +
                                               log_row(h1, h.c1, "first subject") +
                                               log_row(h2, h.c2, "second") + log_working_row(hw));
  expect_ok(h.s.run({"log", "--oneline"}),
            h2 + "   " + std::string(kLogWhen) + " second\n" + h1 + "   " + std::string(kLogWhen) +
                " first subject\n" + hw + "   —                       (working change, empty)\n");
  expect_ok(h.s.run({"log", "--graph"}),
            "   " + std::string(kLogHeader) + "*  " + log_row(h2, h.c2, "second") + "*  " +
                log_row(h1, h.c1, "first subject") + "   " + log_working_row(hw));
  // -n caps the history, never the working change; a leading plus is a count too.
  expect_ok(h.s.run({"log", "-n", "+1", "--oneline"}),
            h2 + "   " + std::string(kLogWhen) + " second\n" + hw +
                "   —                       (working change, empty)\n");

  const std::string author_tail = "\t1767323045\t1\t0\t0\t";
  expect_ok(h.s.run({"log", "--porcelain", "--oneline"}),
            "*\t" + h.c2 + "\t" + h.c2_change + "\talice" + author_tail + h.c1 +
                "\t0\t-\tsecond\n" + "*\t" + h.c1 + "\t" + h.c1_change + "\talice" + author_tail +
                "-\t0\t-\tfirst subject\n" + "~\t" + h.working + "\t" + h.working_change +
                "\tempty\t(working change)\n");

  const Result json = h.s.run({"log", "--json", "--graph"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json.out.starts_with("{\"contract\":14,\"heads\":null,\"changes\":[{\"version\":\"" +
                                   h.c2 + "\",\"change\":\"" + h.c2_change +
                                   "\",\"subject\":\"second\",\"message\":\"second\","
                                   "\"author\":\"alice\",\"author_key\":\""))
      << json.out;
  EXPECT_NE(json.out.find("\"parents\":[\"" + h.c1 + "\"],\"edges\":[1],\"elided\":false"),
            std::string::npos)
      << json.out;
  EXPECT_TRUE(json.out.ends_with(",\"working\":{\"version\":\"" + h.working + "\",\"change\":\"" +
                                 h.working_change +
                                 "\",\"subject\":\"(working change)\",\"message\":\"(working "
                                 "change)\",\"empty\":true,\"divergent\":false}}\n"))
      << json.out;
  const Result one = h.s.run({"log", "--json", "-n", "1"});
  EXPECT_NE(one.out.find("\"edges\":[],\"elided\":true"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find(h.c1 + "\",\"change\""), std::string::npos) << one.out;

  // A selector keeps its ancestry and drops the working change; so does a revset without it.
  expect_ok(h.s.run({"log", "HEAD~1", "--oneline"}),
            h1 + "   " + std::string(kLogWhen) + " first subject\n");
  expect_ok(h.s.run({"log", h.c2.substr(0, 10), "--oneline", "--reverse"}),
            h1 + "   " + std::string(kLogWhen) + " first subject\n" + h2 + "   " +
                std::string(kLogWhen) + " second\n");
}

// Moving a.txt on disk records the move as a deletion and an addition: the earlier name lists
// the changes that held it, the new name only the change that holds it and the working change.
TEST(LogCli, PathNarrowsToTheChangesHoldingIt) {
  LogTwoChanges h;
  std::filesystem::rename(h.s.work() / "a.txt", h.s.work() / "moved.txt");
  ASSERT_EQ(h.s.run({"new", "-m", "moved"}).status, 0);
  const std::vector<std::string> rows = text_lines(h.s.run({"log", "--porcelain"}).out);
  ASSERT_EQ(rows.size(), 4u);
  const std::string c3 = tab_fields(rows[0])[1];
  const std::string h3 = change_handle(tab_fields(rows[0])[2]);
  const std::string hw = change_handle(tab_fields(rows[3])[2]);

  expect_ok(h.s.run({"log", "--path", "a.txt", "--oneline"}),
            change_handle(h.c2_change) + "   " + std::string(kLogWhen) + " second\n" +
                change_handle(h.c1_change) + "   " + std::string(kLogWhen) + " first subject\n");
  const std::string moved = h3 + "   " + std::string(kLogWhen) + " moved\n" + hw +
                            "   —                       (working change, empty)\n";
  expect_ok(h.s.run({"log", "--path", "moved.txt", "--oneline"}), moved);
  // The path is typed relative to where the user stands.
  h.s.make_dir("sub");
  const Result sub = h.s.run({"log", "--path", "../moved.txt", "--oneline"}, {}, "sub");
  EXPECT_EQ(sub.out, moved);
  EXPECT_EQ(sub.status, 0);
  // A path nothing holds lists nothing at all.
  expect_ok(h.s.run({"log", "--path", "nowhere", "--json"}),
            "{\"contract\":14,\"heads\":null,\"changes\":[],\"working\":null}\n");
  (void)c3;
}

// A fork: c3 recorded on c1 while c2 is the other head. Each head gets its own section, the
// history both reach is listed once, and the machine shapes name both heads first.
TEST(LogCli, AForkListsEachHeadAndTheSharedHistory) {
  LogTwoChanges h;
  h.s.pin_tip(h.c1);
  h.s.write_file("c.txt", "three\n");
  ASSERT_EQ(h.s.run({"new", "-m", "third"}).status, 0);
  std::filesystem::remove(h.s.work() / ".varn" / "tip");

  const std::vector<std::string> rows = text_lines(h.s.run({"log", "--porcelain"}).out);
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> third =
      tab_fields(tab_fields(rows[2])[11] == "third" ? rows[2] : rows[3]);
  ASSERT_EQ(third[11], "third");
  const std::string c3 = third[1];
  const std::string h3 = change_handle(third[2]);
  const std::string h2 = change_handle(h.c2_change);
  const std::string h1 = change_handle(h.c1_change);
  // Heads are listed in byte order.
  const std::string& head1 = c3 < h.c2 ? c3 : h.c2;
  const std::string& head2 = c3 < h.c2 ? h.c2 : c3;
  EXPECT_EQ(rows[0], "H\t" + head1);
  EXPECT_EQ(rows[1], "H\t" + head2);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(tab_fields(rows[i]).size(), 12u) << rows[i];
  EXPECT_EQ(tab_fields(rows[2])[10], "head");
  EXPECT_EQ(tab_fields(rows[3])[10], "head");
  EXPECT_EQ(tab_fields(rows[4])[1], h.c1);
  EXPECT_EQ(tab_fields(rows[4])[10], "-");
  EXPECT_EQ(tab_fields(rows[5]).size(), 5u) << rows[5];
  EXPECT_EQ(rows[5].substr(0, 2), "~\t");

  const auto section = [&](int index, const std::string& head) {
    const bool third = head == c3;
    return "\nhead " + std::to_string(index) + " — " + head.substr(0, 8) + "\n" +
           std::string(kLogHeader) +
           (third ? log_row(h3, c3, "third") : log_row(h2, h.c2, "second"));
  };
  expect_ok(h.s.run({"log"}),
            "2 heads — diverged; finalize (`varn new`) then run `varn converge`\n" +
                section(1, head1) + section(2, head2) + "\nshared history\n" +
                std::string(kLogHeader) + log_row(h1, h.c1, "first subject"));

  const Result json = h.s.run({"log", "--json", "-n", "0"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json.out.starts_with("{\"contract\":14,\"heads\":[\"" + head1 + "\",\"" + head2 +
                                   "\"],\"changes\":[],\"working\":{"))
      << json.out;
}

TEST(LogCli, CountRefusals) {
  LogTwoChanges h;
  // "--help" after -n is its value, not a request for help.
  for (const std::string bad : {"x", "-1", "", "+", "1x", "18446744073709551616", "--help"}) {
    expect_refused(h.s.run({"log", "-n", bad}),
                   refusal("-n expects a count (a non-negative whole number), got '" + bad + "'"));
  }
  expect_refused(h.s.run({"log", "--json", "-n", "x"}),
                 "{\"contract\":14,\"error\":{\"code\":\"bad_flag_value\",\"message\":\"-n "
                 "expects a count (a non-negative whole number), got 'x'\"}}\n");
  expect_refused(h.s.run({"log", "-n"}), refusal("-n was given without a value"));
  EXPECT_EQ(h.s.run({"log", "-n", "18446744073709551615", "--oneline"}).status, 0);
}

// A probe that could not be answered refuses: an empty listing would read as "all pushed".
TEST(LogCli, UnpushedRefusesWhenTheRemoteCannotBeAsked) {
  LogTwoChanges h;
  expect_refused(h.s.run({"log", "--unpushed"}),
                 refusal("--unpushed: no remote to compare against — no remote 'origin' "
                         "configured — use `varn remote add origin <url>` or pass a URL "
                         "directly"));

  h.s.write_file(".varn/config", "origin = https://127.0.0.1:9/\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "--unpushed"},
        std::vector<std::string>{"log", "--remote", "origin"}}) {
    const Result r = h.s.run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // The transport's text, its advice nested under it.
    EXPECT_EQ(mask_transport_errors(r.err),
              "varn: --unpushed: cannot tell what 'origin' holds — could not reach it, so there "
              "is no set to list.\n"
              "  http: haves failed against https://127.0.0.1:9/haves: could not reach it (…).\n"
              "    check the URL and that the relay is up (`varn remote info <name>` probes it)\n");
  }

  // A global configuration that cannot be read is named as broken, not taken for no remote.
  const std::filesystem::path config = h.s.home() / "broken-config";
  std::filesystem::create_directories(config / "varn" / "config");
  h.s.set_env("XDG_CONFIG_HOME", config.string());
  const Result broken = h.s.run({"log", "--unpushed"});
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(
      broken.err.starts_with("varn: --unpushed: cannot tell which remote to ask — read "
                             "global config " +
                             (config / "varn" / "config").string() + ": "))
      << broken.err;
  EXPECT_TRUE(
      broken.err.ends_with("This is a broken config file, not a repo without a remote; "
                           "fix or remove it, or pass a URL directly.\n"))
      << broken.err;
}

// FIFOs where the name and remote files stand are refused as files, never waited on: the
// history still lists, and only the unreadable global configuration is named, as broken.
TEST(LogCli, AFifoInPlaceOfASettingsFileIsNeverWaitedOn) {
  LogTwoChanges h;
  for (const char* name : {".varn/mailmap", ".varn/peers", ".varn/config"}) {
    ASSERT_EQ(::mkfifo((h.s.work() / name).c_str(), 0600), 0) << name;
  }
  for (const char* verb : {"log", "heads", "shortlog"}) {
    const Result r = h.s.run({verb});
    EXPECT_EQ(r.status, 0) << verb << r.err;
    EXPECT_NE(r.out.find("second"), std::string::npos) << verb << r.out;
  }
  const std::filesystem::path config = h.s.home() / "fifo-config";
  std::filesystem::create_directories(config / "varn");
  ASSERT_EQ(::mkfifo((config / "varn" / "config").c_str(), 0600), 0);
  h.s.set_env("XDG_CONFIG_HOME", config.string());
  const Result broken = h.s.run({"log", "--unpushed"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find(": not a regular file.\n  This is a broken config file"),
            std::string::npos)
      << broken.err;
}

TEST(LogCli, AWorkingChangeDescribedOnSeveralLinesShowsItsSubjectRow) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "hi\n");
  ASSERT_EQ(s.run({"describe", "-m", "top line\nsecond line"}).status, 0);
  const Result listed = s.run({"log"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> rows = text_lines(listed.out);
  ASSERT_EQ(rows.size(), 2u) << listed.out;
  EXPECT_NE(rows[1].find("top line"), std::string::npos) << rows[1];
  EXPECT_EQ(listed.out.find("second line"), std::string::npos) << listed.out;
}

// A directory deeper than any path the system opens by name: the working tree cannot be captured,
// and the history is listed all the same, with a note of what is left out and why.
TEST(LogCli, TheHistoryIsListedWhenTheWorkingTreeCannotBeCaptured) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  const Result before = s.run({"log", "--porcelain"});
  ASSERT_EQ(before.status, 0) << before.err;
  const std::vector<std::string> rows = text_lines(before.out);
  ASSERT_EQ(rows.size(), 2u) << before.out;
  ASSERT_TRUE(rows[1].starts_with("~\t")) << before.out;

  // A name no repository path can carry stops every capture of the tree.
  s.write_file("bad\\name.txt", "x\n");

  const Result listed = s.run({"log", "--porcelain"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, rows[0] + "\n");
  EXPECT_TRUE(
      listed.err.starts_with("warning: the working change is left out — the working tree "
                             "could not be captured: bad\\name.txt: a repository path cannot "
                             "carry this file name"))
      << listed.err;
  const Result human = s.run({"log"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(text_lines(human.out).size(), 2u) << human.out;
  EXPECT_NE(human.out.find(" base "), std::string::npos) << human.out;
}

TEST(LogCli, NothingRecordedAndNoWorkingChange) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  std::filesystem::remove(s.work() / ".varn" / "next-change");
  expect_ok(s.run({"log"}), "no changes yet\n");
  expect_ok(s.run({"log", "--oneline", "--graph"}), "no changes yet\n");
  expect_ok(s.run({"log", "--json"}),
            "{\"contract\":14,\"heads\":null,\"changes\":[],\"working\":null}\n");
  expect_ok(s.run({"log", "--porcelain"}), "");
}

}  // namespace
}  // namespace varn::test
