// `varn doctor`: the ten-row setup self-check of the repository around the current directory and
// of the user's global setup, its fixes, and its exit status for scripts that gate on it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Passed to `peer add` as bob's key in the failure case that needs a registered peer. The other
// tests here register none, since the solo report expects a `none registered` row.
constexpr std::string_view kPeerKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";

// Each instance starts its own Session and runs `init` in it, so every user begins with a healthy
// solo repository. The check is EXPECT because gtest's fatal assertions cannot be used in a
// constructor.
struct DoctorUser {
  Session s;
  DoctorUser() { EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0); }
  // The configuration directory sits beside the home directory, not inside it: a home of /t/home
  // gives /t/config/varn.
  fs::path config_dir() const { return s.home().parent_path() / "config" / "varn"; }
  fs::path global_config() const { return config_dir() / "config"; }
  std::string telemetry_row() const {
    return "  [ok]   telemetry      off (the default; nothing is sent) — spool " +
           (config_dir() / "telemetry").string() + "\n";
  }
  // The report of a solo repository whose global-config row reads `global_row`.
  std::string solo_report(const std::string& global_row) const {
    // Callers compare this text with the whole of standard output, so a new, reordered or reworded
    // row has to be changed here too. The two [info] rows do not count as problems.
    return "varn doctor — setup self-check\n"
           "\n"
           "  [ok]   keypair        identity keypair present (.varn/id)\n"
           "  [info] peers          none registered — matters only when syncing with others\n"
           "  [info] origin remote  none configured — matters only when syncing with others\n"
           "  [ok]   change graph   change DAG present (.varn/graph)\n"
           "  [ok]   object store   object store present (.varn/objects/)\n"
           "  [ok]   history        complete — no change here names a parent it lacks\n"
           "  [ok]   bodies         none deferred — no record says this store fetches bodies on "
           "demand\n"
           "  [ok]   global config  " +
           global_row + "\n" + telemetry_row() +
           "  [ok]   identity name  `alice` matches the key it is published beside\n"
           "\n"
           "no problems found — a solo repo needs no peers or remotes\n";
  }
};

// `init` leaves no global configuration; a verb that rewrites the working tree mints the machine id
// there, and from then on the row reads the file.
TEST(Doctor, ASoloRepositoryHasNoProblemsWithOrWithoutGlobalConfiguration) {
  DoctorUser u;
  ASSERT_FALSE(fs::exists(u.global_config()));
  expect_ok(u.s.run({"doctor"}),
            u.solo_report("not present (optional — identity may come from `varn init "
                          "--identity`)"));
  // Doctor only reads: it mints nothing into the global configuration.
  EXPECT_FALSE(fs::exists(u.global_config()));

  // `new` gives `undo` a recorded change to walk back, and `undo` is the step that rewrites the
  // working tree. The other rows must read as before afterwards, because the same solo report is
  // expected again.
  u.s.write_file("a.txt", "a\n");
  ASSERT_EQ(u.s.run({"new", "-m", "first"}).status, 0);
  ASSERT_EQ(u.s.run({"undo"}).status, 0);
  ASSERT_TRUE(fs::exists(u.global_config()));
  expect_ok(u.s.run({"doctor"}),
            u.solo_report("parses cleanly (" + u.global_config().string() + ")"));
}

TEST(Doctor, FromASubdirectoryTheNoteGoesToStandardError) {
  DoctorUser u;
  u.s.make_dir("src/deep");
  const Result r = u.s.run({"doctor"}, {}, "src/deep");
  // The rows name `.varn` paths relative to the repository root, so the report is the same as one
  // run from the root.
  EXPECT_EQ(r.out, u.solo_report("not present (optional — identity may come from `varn init "
                                 "--identity`)"));
  EXPECT_EQ(r.err, "repo: " + u.s.work().string() + " (found from src/deep)\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Doctor, RefusesOutsideARepositoryAndAnyFlag) {
  Session s;
  expect_refused(s.run({"doctor"}),
                 refusal("not a varn repo at . or any parent directory (no .varn/). Run `varn "
                         "init` first."));
  // This user does have a repository, so the refusal can only come from the flag and not from a
  // missing `.varn`.
  DoctorUser u;
  expect_refused(u.s.run({"doctor", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"unknown_flag\",\"message\":\"unknown flag "
                 "'--json' — `varn doctor` takes no flags\\n\\nrun `varn --help` for usage\"}}\n");
}

// `setup` breaks one thing in a fresh healthy repository, and `lines` are searched for separately
// in the report.
struct FailureCase {
  std::string_view what;
  std::function<void(const DoctorUser&)> setup;
  // Lines that must appear in the report as written; "{config}" stands for the global file.
  std::vector<std::string> lines;
  // Expected in both the report's closing line and the message on standard error.
  int problems;
};

TEST(Doctor, EachFailureCarriesItsFixAndTheVerbExitsOne) {
  // Puts the fix under the detail column: 2 spaces, 6 for `[FAIL]`, 1 space, 13 for the padded row
  // name and 2 spaces make 24.
  const std::string fix_indent(24, ' ');
  const FailureCase cases[] = {
      {"a peer and no origin",
       [](const DoctorUser& u) {
         // A failed ASSERT here leaves only the lambda; the loop body still goes on to run doctor.
         ASSERT_EQ(u.s.run({"peer", "add", "bob", std::string(kPeerKey)}).status, 0);
       },
       {"  [ok]   peers          1 peer(s) registered\n",
        "  [FAIL] origin remote  no `origin` remote configured — push/pull have no default "
        "relay\n" +
            fix_indent + "fix: varn remote add origin <url>\n"},
       1},
      {"a global configuration line without =",
       [](const DoctorUser& u) {
         // Only the third line is malformed: a comment needs no `=`, and the report quotes the
         // stray line without its surrounding spaces.
         u.s.write_file(u.global_config(), "# a comment without equals\na = b\n  stray words \n");
       },
       {"  [FAIL] global config  malformed line in {config}: `stray words`\n" + fix_indent +
        "fix: edit {config} so every line is `key = value`\n"},
       1},
      {"identity renamed away from its key",
       [](const DoctorUser& u) { u.s.write_file(".varn/identity", "carol"); },
       {"  [FAIL] identity name  this repo calls itself `carol` but its key was minted for "
        "`alice` — a peer told to `varn peer add carol <this key>` would seal every grant for "
        "`carol` to the wrong identity (#1390, ADR 0015)\n" +
        fix_indent +
        "fix: restore `alice` in .varn/identity, or `varn id rotate` to mint a key under "
        "`carol`\n"},
       1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case so that one case's damage cannot add to the next one's problem
    // count.
    DoctorUser u;
    c.setup(u);
    const Result r = u.s.run({"doctor"});
    // Taken by value because the placeholders are replaced in place and the cases are const.
    for (std::string line : c.lines) {
      // Searches from the start after each replacement until no placeholder is left, since one
      // entry can hold two. The 8 is the length of `{config}`; the loop ends because the
      // substituted path does not contain that text.
      for (std::size_t at; (at = line.find("{config}")) != std::string::npos;) {
        line.replace(at, 8, u.global_config().string());
      }
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nnot in\n" << r.out;
    }
    // Anchored at the end with a blank line before it, so nothing may follow the count.
    EXPECT_TRUE(
        r.out.ends_with(fmt::format("\n\n{} problem(s) found — run the fixes above\n", c.problems)))
        << r.out;
    EXPECT_EQ(r.err, fmt::format("varn: doctor found {} setup problem(s)\n", c.problems));
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace varn::test
