// What a position holds of sealed content and what it leaves readable: the escrow a lane
// receives, the clock that opens an embargo, the modes of restricted and embargoed files on disk,
// the keys a burn takes away, and the author's own embargoed file read back as unchanged.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Four years after the harness's clock: an embargo still running.
constexpr std::string_view kReveal = "1900000000";

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The key files of a position's `.varn` (plain custody), by the addresses they hold.
std::set<std::string> keyring_addresses(const fs::path& varn) {
  const core::StoreLayout layout = core::StoreLayout::primary(varn);
  std::set<std::string> addresses;
  auto keys = core::load_keyring(layout, core::keyring_path(layout));
  EXPECT_TRUE(keys.has_value()) << varn;
  if (keys) {
    for (const auto& [address, _] : *keys) addresses.insert(codec::hex_encode(address));
  }
  return addresses;
}

std::set<std::string> escrow_addresses(const fs::path& varn) {
  const core::StoreLayout layout = core::StoreLayout::primary(varn);
  std::set<std::string> addresses;
  if (!fs::exists(core::escrow_path(layout))) return addresses;
  auto keys = core::load_escrow(layout, core::escrow_path(layout));
  EXPECT_TRUE(keys.has_value()) << varn;
  if (keys) {
    for (const auto& [address, _] : *keys) addresses.insert(codec::hex_encode(address));
  }
  return addresses;
}

// alice's primary: a.txt internal, secret.txt restricted to her, emb/e.txt under a running
// embargo, all recorded by "base"; lanes are spawned beside it with `--at`.
struct HoldRepo {
  Session s;
  HoldRepo() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes",
                 "secret.txt restricted=alice\nemb/** embargoed=" + std::string(kReveal) + "\n");
    s.write_file("a.txt", "plain\n");
    s.write_file("secret.txt", "classified\n");
    s.write_file("emb/e.txt", "not yet\n");
    const Result base = s.run({"new", "-m", "base"});
    EXPECT_EQ(base.status, 0) << base.err;
  }
  fs::path spawn(const std::string& name, bool hold_restricted) {
    std::vector<std::string> args = {"lane", "new", "--at", "../" + name};
    if (hold_restricted) args.emplace_back("--hold-restricted");
    const Result spawned = s.run(args);
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    return fs::canonical(s.work().parent_path() / name);
  }
};

// A lane made without --hold-restricted receives no escrowed key: a clock set forward opens
// nothing there, while a lane that holds restricted keys, and the primary, hold the key (whose
// opening the test build lets VARN_CLOCK decide; the build users run judges it by the system
// clock, as the clock's own tests show).
TEST(SealedHold, ASealedLaneReceivesNoEmbargoEscrow) {
  HoldRepo repo;
  const std::set<std::string> primary_escrow = escrow_addresses(repo.s.work() / ".varn");
  ASSERT_EQ(primary_escrow.size(), 1u);
  struct Case {
    std::string lane;
    bool hold_restricted;
    bool holds_key;
  };
  for (const Case& c : {Case{"sealed", false, false}, Case{"holding", true, true}}) {
    const fs::path lane = repo.spawn(c.lane, c.hold_restricted);
    EXPECT_EQ(escrow_addresses(lane / ".varn") == primary_escrow, c.holds_key) << c.lane;
    EXPECT_EQ(escrow_addresses(lane / ".varn").empty(), !c.holds_key) << c.lane;

    // A clock set past the reveal time: the test build lets it judge the opening.
    Session& s = repo.s;
    s.set_env("VARN_CLOCK", "1900000001");
    const Result early = s.run({"cat", "emb/e.txt"}, {}, lane);
    s.set_env("VARN_CLOCK", std::string(kFixedClock));
    if (c.holds_key) {
      EXPECT_EQ(early.out, "not yet\n") << c.lane << early.err;
      continue;
    }
    EXPECT_EQ(early.out, "") << c.lane;
    EXPECT_EQ(early.status, 1) << c.lane;
    const Result refused = s.run({"cat", "emb/e.txt"}, {}, lane);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("— this position holds no key for it: the key stays where the "
                               "content was sealed or granted (a lane made without "
                               "`--hold-restricted` receives none)"),
              std::string::npos)
        << refused.err;
  }
}

// The refusal says what an embargo is where the key waits in this repository's escrow.
TEST(SealedHold, TheEmbargoRefusalNamesATimeCheckOverAKeyThisRepositoryHolds) {
  HoldRepo repo;
  const Result early = repo.s.run({"cat", "emb/e.txt"});
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(early.err.ends_with(
      " until 1900000000 (2030-03-17 17:46:40 UTC) — a time check over a key this repository "
      "holds: the key waits in its escrow and is released to no one, its author included (ADR "
      "0007), until the clock reaches that time, so no grant opens it early. It is 132676955 "
      "seconds away on this repo's clock.\n"))
      << early.err;
}

// Restricted and embargoed files are their owner's alone on disk whatever the umask, the lane's
// folder too; an internal file follows the umask.
TEST(SealedHold, RestrictedAndEmbargoedFilesAreWrittenForTheirOwnerAlone) {
  struct Case {
    std::string name;
    std::string script;  // run in the primary with umask 000; "$1" is varn
    std::string file;    // from the session's parent folder
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"recorded", "true", "work/secret.txt", 0600},
      {"recorded internal", "echo new > n.txt && \"$1\" new -m n", "work/n.txt", 0666},
      {"recorded restricted", "echo more >> secret.txt && \"$1\" new -m more", "work/secret.txt",
       0600},
      {"checked out again", "rm secret.txt && \"$1\" restore secret.txt", "work/secret.txt", 0600},
      {"undone and redone",
       "echo more >> a.txt && \"$1\" new -m more && \"$1\" undo && \"$1\" undo && \"$1\" surface",
       "work/secret.txt", 0600},
      {"lane root", "\"$1\" lane new --at ../lane --hold-restricted", "lane", 0700},
      {"lane restricted file", "\"$1\" lane new --at ../lane --hold-restricted", "lane/secret.txt",
       0600},
      {"lane internal file", "\"$1\" lane new --at ../lane", "lane/a.txt", 0666},
      {"sealed lane root", "\"$1\" lane new --at ../lane", "lane", 0700},
      {"taken into a lane",
       "\"$1\" lane new --at ../lane --hold-restricted && echo edited > secret.txt && "
       "\"$1\" lane take lane secret.txt",
       "lane/secret.txt", 0600},
  };
  for (const Case& c : cases) {
    HoldRepo repo;
    const Result ran = repo.s.run_shell("umask 000; " + c.script);
    ASSERT_EQ(ran.status, 0) << c.name << ": " << ran.out << ran.err;
    EXPECT_EQ(mode_of(repo.s.work().parent_path() / c.file), c.mode) << c.name;
  }
}

// A path whose rule no longer restricts it gets the ordinary mode back the next time it is
// written.
TEST(SealedHold, AFileNoLongerRestrictedGetsTheUmasksModeBack) {
  HoldRepo repo;
  ASSERT_EQ(mode_of(repo.s.work() / "secret.txt"), 0600u);
  repo.s.write_file(".varnattributes", "emb/** embargoed=" + std::string(kReveal) + "\n");
  repo.s.write_file("secret.txt", "now for everyone\n");
  const Result demoted = repo.s.run({"new", "-m", "open it", "--allow-demote", "secret.txt"});
  ASSERT_EQ(demoted.status, 0) << demoted.err;
  const Result back = repo.s.run_shell("umask 022; rm secret.txt && \"$1\" restore secret.txt");
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(mode_of(repo.s.work() / "secret.txt"), 0644u);
}

// A burn takes the key out of every keyring of the store in the same run that writes the
// tombstone, and says which working files still hold the plaintext.
TEST(SealedHold, BurnErasesTheKeyInEveryKeyringAndNamesTheFilesThatStillHoldIt) {
  HoldRepo repo;
  const fs::path lane = repo.spawn("lane", false);
  const fs::path other = repo.spawn("other", false);
  fs::remove(other / "a.txt");
  const std::vector<fs::path> keyrings = {repo.s.work() / ".varn", lane / ".varn", other / ".varn"};
  std::vector<std::set<std::string>> before;
  for (const fs::path& varn : keyrings) before.push_back(keyring_addresses(varn));

  const Result burned = repo.s.run({"burn", "a.txt"});
  ASSERT_EQ(burned.status, 0) << burned.err;
  // a.txt's one object is the address each keyring lost, and the only one.
  std::set<std::string> lost;
  for (std::size_t i = 0; i < keyrings.size(); ++i) {
    const std::set<std::string> after = keyring_addresses(keyrings[i]);
    std::set<std::string> gone;
    for (const std::string& address : before[i]) {
      if (!after.contains(address)) gone.insert(address);
    }
    EXPECT_EQ(gone.size(), 1u) << keyrings[i];
    EXPECT_EQ(after.size() + 1, before[i].size()) << keyrings[i];
    lost.insert(gone.begin(), gone.end());
  }
  EXPECT_EQ(lost.size(), 1u);
  const std::string primary = fs::canonical(repo.s.work()).string();
  EXPECT_NE(burned.out.find("  never disclosed — this repo's op log records no push and no "
                            "proposal, so the store's copies are destroyed; destruction is NOT "
                            "complete on this machine while these working files still hold the "
                            "plaintext:\n"
                            "      a.txt in the primary (" +
                            primary +
                            ")\n"
                            "      a.txt in lane 'lane' (" +
                            lane.string() +
                            ")\n"
                            "    a burn destroys recorded bytes, never a working file: delete "
                            "these files, or see the forward fix below.\n"),
            std::string::npos)
      << burned.out;
  EXPECT_EQ(burned.out.find("lane 'other'"), std::string::npos) << burned.out;
}

// The author's own file under a running embargo is unchanged to every comparison: its digest
// was noted when it was sealed.
TEST(SealedHold, TheAuthorsEmbargoedFileReadsAsUnchanged) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  // bob's change to a.txt, whose first content is alice's too, as format-patch writes it.
  Session bob;
  ASSERT_EQ(bob.run({"init", "--identity", "bob"}).status, 0);
  bob.write_file("a.txt", "plain\n");
  ASSERT_EQ(bob.run({"new", "-m", "base"}).status, 0);
  bob.write_file("a.txt", "plain\npatched\n");
  ASSERT_EQ(bob.run({"new", "-m", "patch a.txt"}).status, 0);
  const std::string patch = bob.run({"format-patch", "HEAD", "--stdout"}).out;
  const std::vector<Case> cases = {
      {"status", {"status"}, ""},
      {"diff", {"diff", "--porcelain"}, ""},
      {"undo", {"undo"}, ""},
      {"apply-patch", {"apply-patch", "../a.patch"}, patch},
  };
  for (const Case& c : cases) {
    HoldRepo repo;
    if (!c.input.empty()) repo.s.write_file("../a.patch", c.input);
    const Result ran = repo.s.run(c.args);
    EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
    EXPECT_EQ(ran.out.find("emb/e.txt"), std::string::npos) << c.name << ": " << ran.out;
    EXPECT_EQ(ran.err.find("edits no change records"), std::string::npos) << c.name << ran.err;
  }
}

// In a lane without restricted keys, the holder is told the lane is why, and how to read it.
TEST(SealedHold, ASealedLaneTellsItsHolderWhyARestrictedPathIsShut) {
  HoldRepo repo;
  const fs::path lane = repo.spawn("lane", false);
  const Result cat = repo.s.run({"cat", "secret.txt"}, {}, lane);
  EXPECT_EQ(cat.out, "");
  EXPECT_EQ(cat.status, 1);
  EXPECT_NE(cat.err.find("with alice among its holders, but this lane holds no restricted keys "
                         "— it was made without `--hold-restricted`, so it opens no restricted "
                         "path, its holders' included. Read it in the primary, or make a lane "
                         "that holds them: `varn lane new --hold-restricted`."),
            std::string::npos)
      << cat.err;
  EXPECT_EQ(cat.err.find("Ask a holder"), std::string::npos) << cat.err;

  const Result grep = repo.s.run({"grep", "classified"}, {}, lane);
  EXPECT_EQ(grep.status, 0) << grep.err;
  EXPECT_EQ(grep.out,
            "(1 sealed path(s) skipped — not readable by alice)\n"
            "(1 restricted path(s) skipped — this lane holds no restricted keys; read them in the "
            "primary, or make a lane that holds them: `varn lane new --hold-restricted`)\n");
}

}  // namespace
}  // namespace varn::test
