// A repository comes to life: `init`, the identity verbs, custody sessions and the refusals of
// opening a damaged or retired store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The first line of a command's standard output.
std::string shell_line(const std::string& command) {
  std::string out;
  // A command that cannot be started leaves `out` empty, so the caller gets "" just as it does for
  // a command that prints nothing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  // With no newline in the output, `find` gives npos and `substr` keeps the whole text.
  return out.substr(0, out.find('\n'));
}

// Returns what follows the first occurrence of `prefix`, up to the end of that line. The match may
// fall anywhere in a line, and a missing prefix gives an empty string. With "a: 1\nb: 2\n" and "b:
// ", the match is at 5, the value starts at 8, the newline is at 9, and "2" comes back.
std::string line_after(const std::string& text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  // On a last line without a newline, npos minus `start` is still larger than what remains, and
  // `substr` clamps it to the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(InitSession, CreatesTheStoreAndItsKeyAndRefusesASecondOne) {
  Session s;
  const Result init = s.run({"init", "--identity", "alice"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("initialized empty varn repo at ., identity = alice\n"));
  EXPECT_NE(init.out.find("tip: share your public key with peers via `varn whoami`\n"),
            std::string::npos);
  // The rows are matched as one block, so their order and column padding are part of what is
  // checked.
  EXPECT_NE(
      init.out.find("RELEASE.md    embargoed=1800000000\n*.md          internal\n.env          "
                    "restricted=alice\n"),
      std::string::npos);
  EXPECT_EQ(init.out.find("custody:"), std::string::npos);

  const std::string key_line = line_after(init.out, "public key: ");
  // `ssh-keygen -y` derives the public key from the private file, so the line init printed is
  // compared with the key really on disk, as an independent program reads it.
  const std::string ssh = shell_line("ssh-keygen -y -f '" + (s.work() / ".varn/id").string() + "'");
  EXPECT_TRUE(key_line.starts_with(ssh)) << key_line << " vs " << ssh;
  // Masking with `perms::all` leaves the nine read, write and execute bits; what remains must be
  // exactly 0600.
  EXPECT_EQ(fs::status(s.work() / ".varn/id").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(s.read_file(".varn/next-change").size(), 16u);
  EXPECT_FALSE(fs::exists(s.work() / ".varn/working"));
  EXPECT_TRUE(fs::exists(s.work() / ".varn/ops"));

  const Result again = s.run({"init", "--identity", "alice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "varn: already a varn repo at .\n");

  s.make_dir("sub/deeper");
  // Run from two folders below the store, init has to find the repository above it by walking up,
  // and must refuse without leaving a second `.varn` there.
  const Result nested = s.run({"init", "--identity", "bob"}, {}, "sub/deeper");
  EXPECT_EQ(nested.status, 1);
  EXPECT_NE(nested.err.find("already inside the varn repo at "), std::string::npos);
  EXPECT_NE(nested.err.find("(you are in sub/deeper)"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.work() / "sub/deeper/.varn"));
}

// The name ends up in a one-line key comment: a bad one is refused before anything exists.
TEST(InitSession, AnIdentityNameThatCannotLabelAKeyCreatesNothing) {
  Session s;
  // One name breaks the line, one is empty, and one is a lone 0xff byte, which is not valid UTF-8.
  for (const char* name : {"a\nb", "", "\xff"}) {
    const Result r = s.run({"init", "--identity", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "varn: init: the identity name must be text on one line and not empty; nothing was "
              "created\n");
    // The loop reuses one session, so a store left by one name would also change the answer the
    // next name gets.
    EXPECT_FALSE(fs::exists(s.work() / ".varn"));
  }
}

// A name the key files cannot carry fails after the store was begun: what it made goes with it,
// the folder it was assembled in and the key inside included.
TEST(InitSession, AnInitThatFailsPartWayRemovesWhatItMade) {
  Session s;
  const Result r = s.run({"init", "--identity", std::string(100000, 'n')});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("varn: ")) << r.err;
  std::vector<std::string> left;
  // The iterator lists dot entries too, so a leftover staging folder shows up whatever it is
  // called.
  for (const auto& entry : fs::directory_iterator(s.work())) {
    left.push_back(entry.path().filename().string());
  }
  // Comparing whole vectors makes a failure print the names that were left behind.
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(InitSession, WhoamiKeygenAndTheIdSubVerbs) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string id_pub = s.read_file(".varn/id.pub");
  const std::string line = id_pub.substr(0, id_pub.find('\n'));

  const Result who = s.run({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_TRUE(who.out.starts_with("identity: alice\npubkey:   " + line + "\n"));
  EXPECT_EQ(s.run({"whoami", "--pubkey"}).out, line + "\n");

  const Result keygen = s.run({"keygen"});
  EXPECT_EQ(keygen.status, 1);
  EXPECT_EQ(keygen.err,
            "varn: keypair already exists at .varn/id — remove it first if you want to "
            "regenerate\n");

  const std::string list =
      "varn: id subcommands: export <file> | import <file> | recover | phrase | rotate [dir] | "
      "lock | unlock --permanent\n";
  // A bare `id` and an unknown verb give the same list, so the two cases share one expected text.
  EXPECT_EQ(s.run({"id"}).err, list);
  EXPECT_EQ(s.run({"id", "frobnicate"}).err, list);
  EXPECT_EQ(s.run({"id", "export"}).err, "varn: id export requires <file>\n");

  // Standard output here is a pipe, never a terminal.
  const Result phrase = s.run({"id", "phrase"});
  EXPECT_EQ(phrase.status, 1);
  EXPECT_TRUE(phrase.err.starts_with(
      "varn: refusing to print a recovery phrase to something that is not a terminal"));

  // A key minted under another name: the warning goes to standard error, once, even with the
  // bare line on standard output.
  const std::string carol_line = line.substr(0, line.rfind(' ')) + " carol@varn";
  // Only the word after the last space of the public line changes. The key itself and
  // `.varn/identity` stay as init wrote them, so the two names disagree.
  s.write_file(".varn/id.pub", carol_line + "\n");
  const std::string warning =
      "warning: .varn/identity says \"alice\" but this key was minted for \"carol\" — varn "
      "printed no `peer add` line, because publishing that pair would seal grants meant for one "
      "identity to the other's key (#1390, ADR 0015).\n";
  const Result other = s.run({"whoami"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err, warning);
  // The mismatch is a warning and not a failure: the status stays 0 and only the line meant for
  // sharing is held back.
  EXPECT_EQ(other.out.find("share with peers"), std::string::npos);
  const Result bare = s.run({"whoami", "--pubkey"});
  EXPECT_EQ(bare.out, carol_line + "\n");
  EXPECT_EQ(bare.err, warning);
}

TEST(InitSession, PassphraseCustodyLocksUntilUnlocked) {
  Session s;
  s.set_env("VARN_PASSPHRASE", "correct horse");
  const Result init = s.run({"init", "--identity", "alice"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_NE(init.out.find("  passphrase taken from VARN_PASSPHRASE (no session kept; `varn "
                          "unlock` starts one)\n"),
            std::string::npos);
  EXPECT_NE(s.read_file(".varn/id").find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
  const std::string key = (s.work() / ".varn/id").string();
  // An empty passphrase must not open the key. ssh-keygen then prints nothing on standard output,
  // and its complaint is discarded.
  EXPECT_EQ(shell_line("ssh-keygen -y -P '' -f '" + key + "' 2>/dev/null"), "");
  EXPECT_TRUE(
      shell_line("ssh-keygen -y -P 'correct horse' -f '" + key + "'").starts_with("ssh-ed25519 "));

  // Init kept no session, so without the variable nothing is left that could open the key.
  s.unset_env("VARN_PASSPHRASE");
  const Result locked = s.run({"whoami"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err,
            "varn: custody is passphrase-locked: .varn/id is encrypted and no unlock is present — "
            "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)\n");

  s.set_env("VARN_PASSPHRASE", "correct horse");
  const Result unlock = s.run({"unlock"});
  ASSERT_EQ(unlock.status, 0) << unlock.err;
  EXPECT_TRUE(unlock.out.starts_with("custody unlocked on this machine for this identity"));
  // The variable goes away again before `whoami`, so its success can only come from the session
  // that `unlock` stored.
  s.unset_env("VARN_PASSPHRASE");
  EXPECT_EQ(s.run({"whoami"}).status, 0);

  fs::path session;
  // The session file is found by its name prefix anywhere under the parent of the home folder, so
  // the test does not depend on which subfolder holds it.
  for (const auto& entry : fs::recursive_directory_iterator(s.home().parent_path())) {
    if (entry.path().filename().string().starts_with("unlock-")) session = entry.path();
  }
  ASSERT_FALSE(session.empty());
  const std::string text = s.read_file(session);
  EXPECT_TRUE(text.starts_with("varn-unlock v2\nmachine "));
  EXPECT_NE(text.find("\nsealed "), std::string::npos);
  // Three newlines mean three lines: the version header, `machine` and `sealed`.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // The session and the folder that keeps it (made first for the machine token) are owner-only.
  EXPECT_EQ(fs::status(session).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(session.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A FIFO in the session's place is no session: the verb answers as locked instead of waiting.
  fs::path kept = session;
  // `+=` extends the file name itself, where `/` would add a path component, so the copy stays in
  // the same folder.
  kept += ".kept";
  fs::rename(session, kept);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(session.c_str(), 0600), 0);
  EXPECT_EQ(s.run({"whoami"}).status, 1);
  fs::remove(session);
  fs::rename(kept, session);

  // The real session is back in place by now, so the first `lock` has one to clear; the second
  // finds none and says so.
  EXPECT_EQ(s.run({"lock"}).out, "custody locked: the unlock session on this machine is cleared\n");
  EXPECT_EQ(s.run({"lock"}).out, "custody locked (no unlock session existed on this machine)\n");
  EXPECT_EQ(s.run({"whoami"}).status, 1);
}

TEST(InitSession, DamagedAndRetiredStoresAreRefusedAtTheOpen) {
  Session s;
  // An empty `.varn` is no marker at all; one that holds store entries but lost `identity` is.
  s.make_dir("damaged/.varn/objects");
  // Even an empty `heads` counts here, because the store is recognised by which entries exist.
  s.write_file("damaged/.varn/heads", "");
  const Result damaged = s.run({"whoami"}, {}, "damaged");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("holds no `identity`, so there is nothing to open"),
            std::string::npos);

  // Here `.varn` is a regular file instead of a folder, which is the shape the retired pointer
  // had.
  s.write_file("retired/.varn", "old pointer\n");
  const Result retired = s.run({"whoami"}, {}, "retired");
  EXPECT_EQ(retired.status, 1);
  EXPECT_NE(retired.err.find("is a retired `--at` worktree-dock pointer"), std::string::npos);
}

}  // namespace
}  // namespace varn::test
