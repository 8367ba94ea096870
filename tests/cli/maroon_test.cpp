// `maroon`: one identity cut off from a path's future content. The re-seal is signed and
// persisted once, its barrier is recorded before any bundle file, the other grantees get
// owner-only bundles, and `--hard` signs a revocation only where a relay grant recorded a key.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/reseal_fixture.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-identity/key_files.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Runs `maroon` on small repositories and checks its messages, the new head and its manifest, the
// operation log and the bundles it writes. Cases that need existing grantees start from a
// repository where bob and carol already hold a.txt; the others use the plain fixture. Several
// refusals are proved harmless by comparing a snapshot of the store taken before the command with
// one taken after. Successful runs are judged by the last operation, whose barrier flag goes with
// undo refusing. The hard case writes the grant trail and the purge set to disk itself before it
// runs the command.
constexpr std::string_view kMaroonAttributes = "a.txt restricted=alice,bob,carol\n";

// alice's repository with a.txt restricted to alice, bob and carol, granted to bob and carol by
// file.
struct MaroonRepo : ResealRepo {
  // Uses EXPECT because a fatal gtest assertion cannot be used in a constructor; a failed grant is
  // reported, but the test goes on. With both grants made, cutting off bob leaves carol to be
  // granted again, which is where the `grant-carol.bundle` in the cases below comes from.
  MaroonRepo() : ResealRepo(kMaroonAttributes) {
    for (const char* grantee : {"bob", "carol"}) {
      EXPECT_EQ(
          s.run({"grant", "a.txt", grantee, outside(std::string(grantee) + ".bundle")}).status, 0);
    }
  }
};

// Takes the number and description from the recorded operation, so the refusal must name that very
// operation. Number 7 with `maroon a.txt ⁄ bob` gives "(op 7, maroon a.txt ⁄ bob)".
std::string maroon_undo_refusal(std::uint32_t op, std::string_view description) {
  return refusal("refusing to undo across a barrier (op " + std::to_string(op) + ", " +
                 std::string(description) +
                 ").\n      a maroon is an audited, one-way revocation; undo cannot reinstate a "
                 "key. re-grant explicitly to restore access.");
}

TEST(Maroon, NeedsAPathAndAnIdentity) {
  ResealRepo r;
  // No arguments and a path alone draw the same message; the directory is optional, so its absence
  // is not a fault.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"maroon"}, std::vector<std::string>{"maroon", "a.txt"}}) {
    expect_refused(r.s.run(args), refusal("maroon requires <path> <identity> [dir]"));
  }
}

TEST(Maroon, ReGrantsTheOthersOutsideTheTreeAndLeavesABarrier) {
  MaroonRepo r;
  // Only a path so far: the command creates the directory itself when it has a bundle to put
  // there.
  const std::string dir = r.outside("wave");
  const Result marooned = r.s.run({"maroon", "a.txt", "bob", dir});
  const std::string file = dir + "/grant-carol.bundle";
  const std::string bytes = r.s.read_file(file);
  // The oid and the byte count are read back after the run, since both are part of the expected
  // output and neither is known beforehand.
  expect_ok(marooned, "marooned bob from a.txt (new oid: " + r.head_oid8("a.txt") +
                          ")\n  bob no longer has future access\n  grant bundle for carol: " +
                          file + " (" + std::to_string(bytes.size()) +
                          " bytes) — send to carol then `varn apply`\n  also run `varn bundle` to "
                          "ship the re-sealed object to all peers\n");
  EXPECT_EQ(reseal_mode_of(file), "600");
  // The directory holds one entry, so neither bob, who was cut off, nor alice, who ran the
  // command, got a bundle.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator()),
            std::vector<fs::path>{file});
  // Opens the bundle and checks that it is addressed to carol and yields the file's real content.
  EXPECT_EQ(r.bundle_grant(file), (std::pair<std::string, std::string>("carol", "plan\n")));

  const codec::ChangeNode head = r.head();
  EXPECT_EQ(head.message, "maroon bob from a.txt");
  EXPECT_TRUE(head.signature.has_value());
  // The manifest's holders go from alice, bob and carol to alice and carol, so the cut is recorded
  // in the signed change as well as in the bundles.
  EXPECT_EQ(head.manifest.entries().at("a.txt").visibility,
            codec::Visibility::restricted({"alice", "carol"}));

  const core::OpRecord op = r.ops().back();
  EXPECT_EQ(op.kind, "maroon");
  // The separator is the character `⁄`, not an ASCII slash; a comparison typed with `/` fails.
  EXPECT_EQ(op.description, "maroon a.txt ⁄ bob");
  EXPECT_TRUE(op.barrier);
  expect_refused(r.s.run({"undo"}), maroon_undo_refusal(op.number, op.description));
}

TEST(Maroon, ABundleTheNextCaptureWouldRecordIsRefusedBeforeAnythingIsWritten) {
  MaroonRepo r;
  const auto before = r.store_files();
  // With no directory given, the bundle would land in the working tree as `./grant-carol.bundle`,
  // which the first case expects to be refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"maroon", "a.txt", "bob"},
        std::vector<std::string>{"maroon", "--hard", "a.txt", "carol", "."}}) {
    // The argument count tells the cases apart in a failure: 3 for the forward maroon, 5 for the
    // hard one.
    SCOPED_TRACE(args.size());
    // The hard case also points into the tree, yet the refusal it gets is about the missing key:
    // grants made by file left no recorded pubkey for carol. That check therefore comes before the
    // one on the bundle's place.
    expect_refused(r.s.run(args),
                   refusal(args[1] == "--hard"
                               ? "backend error: cannot hard-maroon carol from a.txt: no "
                                 "relay-delivered grant of " +
                                     codec::hex_encode(r.head_entry("a.txt").address.span()) +
                                     " to them is recorded, so their pubkey is unknown. A "
                                     "revocation travels as a pubkey (never a local name), and a "
                                     "receiver checks it against the grant record — an "
                                     "unaddressed request could not be honored by anyone. Use "
                                     "`varn maroon` (forward) instead."
                               : reseal_in_tree("./grant-carol.bundle")));
  }
  // An unchanged store shows that both refusals came before any re-seal was persisted.
  EXPECT_EQ(r.store_files(), before);
  EXPECT_FALSE(fs::exists(r.s.work() / "grant-carol.bundle"));
  // The forward maroon of the same path, outside the tree, goes through.
  EXPECT_EQ(r.s.run({"maroon", "a.txt", "carol", r.outside("wave")}).status, 0);
}

// The barrier is recorded right after the re-seal is persisted: a directory that cannot be made
// afterwards still leaves a maroon `undo` will not step back over.
TEST(Maroon, ADirectoryThatCannotBeCreatedLeavesTheMaroonRecorded) {
  MaroonRepo r;
  const std::string plain = r.outside("plain");
  r.s.write_file(plain, "a file, not a directory\n");
  // The parent of the requested directory is a regular file, so creating `wave` below it fails
  // with "Not a directory", whatever the permissions are.
  const Result failed = r.s.run({"maroon", "a.txt", "bob", plain + "/wave"});
  expect_refused(failed, refusal("create " + plain + "/wave: Not a directory"));
  // The command reports failure although its signed change is already the head. A failed exit here
  // does not mean that nothing happened.
  EXPECT_EQ(r.head().message, "maroon bob from a.txt");
  EXPECT_TRUE(r.head().signature.has_value());
  const core::OpRecord op = r.ops().back();
  EXPECT_EQ(op.description, "maroon a.txt ⁄ bob");
  EXPECT_TRUE(op.barrier);
  expect_refused(r.s.run({"undo"}), maroon_undo_refusal(op.number, op.description));
}

TEST(Maroon, AnIdentityWithNothingToLoseStillGetsAFreshSeal) {
  struct Case {
    std::string identity;
    // The form expected in printed output, which may differ from the argument passed.
    std::string shown;
  };
  // In the second case the escape byte 1B is printed as the visible symbol U+241B, and the `[31m`
  // after it stays as ordinary text.
  const std::vector<Case> cases = {
      {"dave", "dave"},
      // Names are printed caged, never as terminal controls.
      {"\x1b[31mdave", "\u241b[31mdave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ResealRepo r;
    // Read before the command, because the test's point is that the oid changes even though nobody
    // loses access.
    const std::string old = r.head_oid8("b.txt");
    const std::string dir = r.outside("never");
    const Result marooned = r.s.run({"maroon", "b.txt", c.identity, dir});
    EXPECT_NE(r.head_oid8("b.txt"), old);
    expect_ok(marooned, "marooned " + c.shown + " from b.txt (new oid: " + r.head_oid8("b.txt") +
                            ")\n  " + c.shown +
                            " no longer has future access\n  (no remaining grantees — content is "
                            "now accessible only to you)\n");
    // With no grantee left there is no bundle to write, so the directory is never made.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(r.head().manifest.entries().at("b.txt").visibility, codec::Visibility::internal());
    // The operation log keeps the identity exactly as given, escape byte included; the
    // substitution shows up in what the command prints.
    EXPECT_EQ(r.ops().back().description, "maroon b.txt ⁄ " + c.identity);
  }
}

TEST(Maroon, ADirtyTreeIsCapturedAndThenRefusedAsWorkInProgress) {
  MaroonRepo r;
  // The edit is to b.txt while the maroon names a.txt, so a working change to an unrelated file is
  // enough to refuse.
  r.s.write_file("b.txt", "edited\n");
  const std::size_t ops = r.ops().size();
  expect_refused(r.s.run({"maroon", "a.txt", "bob", r.outside("wave")}),
                 refusal("backend error: refusing to maroon bob from a.txt: a working change is "
                         "in progress, and a maroon signs its re-seal on top of it, which would "
                         "sign that work before the finalize gates judge it. Finalize it first "
                         "with `varn new`, then run the maroon again."));
  // No operation is added, even though the edit itself was captured.
  EXPECT_EQ(r.ops().size(), ops);
  EXPECT_FALSE(fs::exists(r.outside("wave")));
  // The edit was captured into the working change before the refusal.
  const std::string status = r.s.run({"status"}).out;
  EXPECT_NE(status.find("working change"), std::string::npos) << status;
  EXPECT_NE(status.find("M  b.txt"), std::string::npos) << status;
}

// A relay grant records bob's key, so a hard maroon can address a revocation to it.
// A grant recorded under a name no file can carry does not block the maroon: that grantee is named
// and left out, everyone else is re-granted. A wave is never written into the store's directory.
TEST(Maroon, AGranteeNameWithASeparatorIsLeftOutAndTheStoreIsNoWaveDirectory) {
  MaroonRepo r;
  // The grant succeeds because its output file is named by the caller. maroon builds
  // `grant-<name>.bundle` from the identity instead, and there a separator would point to another
  // directory.
  ASSERT_EQ(r.s.run({"grant", "a.txt", "../evil", r.outside("evil.bundle")}).status, 0);
  // Taken after the extra grant, which is itself a change to the store.
  const auto before = r.store_files();
  expect_refused(r.s.run({"maroon", "a.txt", "bob", ".varn"}),
                 refusal("refusing to write .varn/grant-carol.bundle inside the repository's "
                         "`.varn` or `.git` directory: a grant bundle must never replace the "
                         "store's own files — write it outside the repository"));
  EXPECT_EQ(r.store_files(), before);

  const std::string dir = r.outside("wave");
  const Result marooned = r.s.run({"maroon", "a.txt", "bob", dir});
  // Leaving a grantee out is reported on stdout and does not fail the command.
  ASSERT_EQ(marooned.status, 0) << marooned.err;
  EXPECT_NE(marooned.out.find("  no grant bundle for ../evil: the name holds a path separator, so "
                              "it names no file in " +
                              dir +
                              " — grant them the new content under another name with "
                              "`varn grant`\n"),
            std::string::npos)
      << marooned.out;
  EXPECT_TRUE(fs::exists(dir + "/grant-carol.bundle"));
  // Carol's bundle is the only entry, so nothing was written for `../evil` under some altered
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// git commits a ferry took in leave the position on landed main; the re-seal goes on top of it
// and the position with it, so the next change follows the maroon instead of forking beside it.
TEST(Maroon, ThePositionFollowsTheReSealAfterAFerryTookInGitCommits) {
  MaroonRepo r;
  // A failed ASSERT inside a lambda returns from the lambda only. The test carries on, so a broken
  // git step can bring later failures with it.
  const auto git = [&](const std::string& line, const fs::path& cwd) {
    const Result done = r.s.run_shell(line, cwd);
    ASSERT_EQ(done.status, 0) << line << "\n" << done.out << done.err;
  };
  ASSERT_EQ(r.s.run({"ferry", "--git-dir", r.outside("m.git")}).status, 0);
  git("git clone -q " + r.outside("m.git") + " " + r.outside("g"), r.s.work());
  // The author is passed with `-c`, so the commit does not depend on the machine's git
  // configuration.
  git("printf 'y\\n' > y.txt && git add y.txt && git -c user.name=g -c user.email=g@x commit -qm "
      "y && git push -q origin main",
      r.outside("g"));
  // Run without `--git-dir`, so it relies on the directory given to the first ferry. The one
  // commit pushed from the clone is what it takes in.
  expect_ok(r.s.run({"ferry"}), "ferry: ingested 1 git commit(s), projected 0 varn change(s)\n");

  ASSERT_EQ(r.s.run({"maroon", "a.txt", "bob", r.outside("wave")}).status, 0);
  EXPECT_EQ(r.s.read_file("a.txt"), "plan\n");
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"new", "-m", "after the maroon"}).status, 0);
  const Result heads = r.s.run({"heads", "--porcelain"});
  // One row means one head: a re-seal built beside the git commit would leave two.
  EXPECT_EQ(text_lines(heads.out).size(), 1U) << heads.out;
  const Result log = r.s.run({"log", "--porcelain"});
  EXPECT_NE(log.out.find("maroon bob from a.txt"), std::string::npos) << log.out;
  // y.txt came only from git, so finding it at HEAD shows that the ferried commit is still part of
  // the line after the maroon and the change on top of it.
  EXPECT_EQ(r.s.run({"cat", "y.txt", "HEAD"}).out, "y\n");
}

TEST(Maroon, HardSignsARevocationForARelayGrantUnlessThePurgeSetIsFull) {
  MaroonRepo r;
  // Kept before the re-seal, because the revocation targets the old sealed object and not its
  // replacement.
  const codec::Oid old = r.head_entry("a.txt").address;
  // Only the public half is kept: bob signs nothing here.
  const codec::PublicKey bob_key = codec::IdentityKeypair::generate().public_key;
  auto alice = identity::load_identity_keypair(r.s.work() / ".varn");
  ASSERT_TRUE(alice.has_value());
  core::GrantAuditTrail trail = core::load_manifest(r.layout()).value();
  // Puts in by hand the row that a relay grant would have left, with bob's key and alice as
  // grantor. Without it the hard maroon is refused, as in the earlier case.
  trail[old]["bob"] = core::GrantAuditRow{"bob", bob_key, alice->public_key, 1699999000, {}};
  ASSERT_TRUE(core::save_manifest(r.layout(), trail).has_value());

  // 1024 records already wait for the next sync: the revocation would be dropped.
  std::vector<codec::PurgeRecord> waiting;
  // The records differ only in their time, 0 to 1023, and none shares the time looked for at the
  // end.
  for (std::uint64_t at = 0; at < 1024; ++at) {
    codec::MaroonRecord record{old, bob_key, alice->public_key, at, {}};
    // The signature covers the target, the key cut off, the signer and the time, so these are
    // filled in before signing.
    record.signature = alice->sign(
        codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, record.at));
    waiting.push_back(record);
  }
  ASSERT_TRUE(core::save_purges(r.layout(), waiting).has_value());
  // Taken after the test's own writes to the grant trail and purge set, so any difference would
  // come from the command.
  const auto before = r.store_files();
  const std::string dir = r.outside("wave");
  expect_refused(
      r.s.run({"maroon", "--hard", "a.txt", "bob", dir}),
      refusal("backend error: refusing to hard-maroon bob from a.txt: the outgoing purge set "
              "already holds 1024 records waiting for the next sync, so the signed revocation "
              "would be dropped. Sync to send them on, then run the maroon again — or use `varn "
              "maroon a.txt bob` (forward maroon), which needs no revocation."));
  EXPECT_EQ(r.store_files(), before);

  // Drops one record to test the edge: 1023 waiting plus the new revocation makes 1024, which is
  // still accepted.
  waiting.pop_back();
  ASSERT_TRUE(core::save_purges(r.layout(), waiting).has_value());
  const Result marooned = r.s.run({"maroon", "--hard", "a.txt", "bob", dir});
  const std::string file = dir + "/grant-carol.bundle";
  expect_ok(marooned,
            "hard-marooned bob from a.txt (new oid: " + r.head_oid8("a.txt") +
                ")\n  signed revocation recorded — peers who recorded YOU as the grantor of this "
                "object to bob will drop their copy of the old key on next bundle apply (a signer "
                "who never granted it cannot revoke it)\n  bob no longer has future access\n  "
                "grant bundle for carol: " +
                file + " (" + std::to_string(r.s.read_file(file).size()) +
                " bytes) — send to carol then `varn apply`\n  also run `varn bundle` to ship the "
                "re-sealed object to all peers\n");
  const std::vector<codec::PurgeRecord> purges = core::load_purges(r.layout()).value();
  ASSERT_EQ(purges.size(), 1024u);
  const codec::MaroonRecord expected_key{old, bob_key, alice->public_key, 1700000000, {}};
  bool found = false;
  for (const codec::PurgeRecord& record : purges) {
    const auto* maroon = std::get_if<codec::MaroonRecord>(&record);
    // Picks out the new revocation by its time. The records put in by the test now end at 1022,
    // and a record of another kind yields a null pointer and is skipped.
    if (maroon == nullptr || maroon->at != 1700000000) continue;
    found = true;
    EXPECT_EQ(maroon->target, expected_key.target);
    EXPECT_EQ(maroon->cut_off, bob_key);
    EXPECT_EQ(maroon->signer, alice->public_key);
    EXPECT_TRUE(codec::verify_purge_signature(record));
  }
  // Without this the test would pass when no record matched, since the checks in the loop would
  // never run.
  EXPECT_TRUE(found);
  EXPECT_TRUE(r.ops().back().barrier);
}

}  // namespace
}  // namespace varn::test
