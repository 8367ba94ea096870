// `migrate`: one path re-sealed under a new visibility now, signed and persisted at once, with an
// owner-only grant bundle per other named holder; every refusal leaves the store untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/reseal_fixture.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The snapshot in `before` is taken once and compared after the loop, so a write by one of these
// refused commands shows up in the final check even when its message was right.
TEST(Migrate, RefusesBadWordsAndUnknownPathsWithoutWritingAnything) {
  ResealRepo r;
  const auto before = r.store_files();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Edge values by form: `restricted=,,` splits into empty names only and is refused like
  // `restricted=`; 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, and
  // must be refused rather than wrap to 0; `Internal` shows that the words are case-sensitive. The
  // last case has a good spec, so its refusal comes from looking up the path.
  const std::vector<Case> cases = {
      {{"migrate"}, "migrate requires <path> <vis-spec> [dir]"},
      {{"migrate", "a.txt"}, "migrate requires <path> <vis-spec> [dir]"},
      {{"migrate", "a.txt", "restricted="}, "restricted= requires at least one identity"},
      {{"migrate", "a.txt", "restricted=,,"}, "restricted= requires at least one identity"},
      {{"migrate", "a.txt", "embargoed="}, "embargoed= requires a unix timestamp, got ''"},
      {{"migrate", "a.txt", "embargoed=-5"}, "embargoed= requires a unix timestamp, got '-5'"},
      {{"migrate", "a.txt", "embargoed=+"}, "embargoed= requires a unix timestamp, got '+'"},
      {{"migrate", "a.txt", "embargoed=18446744073709551616"},
       "embargoed= requires a unix timestamp, got '18446744073709551616'"},
      {{"migrate", "a.txt", "published"},
       "unknown vis-spec 'published': use internal | restricted=a,b | embargoed=<ts>"},
      {{"migrate", "a.txt", "Internal"},
       "unknown vis-spec 'Internal': use internal | restricted=a,b | embargoed=<ts>"},
      {{"migrate", "missing.txt", "internal"}, "object not found: 0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refused(r.s.run(c.args), refusal(c.message));
  }
  EXPECT_EQ(r.store_files(), before);
}

// Follows one restricted migrate through its report, the bundle on disk, the new head and the
// operation record, then runs a maroon on top of the result.
TEST(Migrate, RestrictedWritesOneOwnerOnlyBundleAndSignsTheReSeal) {
  ResealRepo r;
  const std::string dir = r.outside("wave");
  const Result migrated = r.s.run({"migrate", "a.txt", "restricted=alice,dave", dir});
  const std::string file = dir + "/grant-dave.bundle";
  // Read before the report is checked, because the expected text quotes the bundle's size in
  // bytes.
  const std::string bytes = r.s.read_file(file);
  expect_ok(migrated, "migrated a.txt -> restricted=alice,dave (new oid: " + r.head_oid8("a.txt") +
                          ")\n  grant bundle for dave: " + file + " (" +
                          std::to_string(bytes.size()) +
                          " bytes) — send to dave then `varn apply`\n  run `varn bundle` to ship "
                          "the re-sealed object to all peers\n");
  // Mode 600 is read and write for the owner and nothing for group or others.
  EXPECT_EQ(reseal_mode_of(file), "600");
  // Comparing the whole listing, not just the presence of one file, also proves that alice, who is
  // named in the spec too, got no bundle and that no temporary file stayed behind.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator()),
            std::vector<fs::path>{file});
  EXPECT_EQ(r.bundle_grant(file), (std::pair<std::string, std::string>("dave", "plan\n")));

  const codec::ChangeNode head = r.head();
  // The change message and the operation's description word the same visibility differently:
  // `Restricted(["alice", "dave"])` here, `restricted=alice,dave` below. Changing one format must
  // not touch the other.
  EXPECT_EQ(head.message, R"(migrate a.txt to Restricted(["alice", "dave"]))");
  EXPECT_TRUE(head.signature.has_value());
  EXPECT_EQ(head.manifest.entries().at("a.txt").visibility,
            codec::Visibility::restricted({"alice", "dave"}));
  const core::OpRecord op = r.ops().back();
  EXPECT_EQ(op.kind, "migrate");
  EXPECT_EQ(op.description, "migrate a.txt → restricted=alice,dave");
  EXPECT_FALSE(op.barrier);

  // The re-seal is signed, so a maroon after it is not taken for work in progress.
  const std::string later = r.outside("later");
  const Result marooned = r.s.run({"maroon", "a.txt", "dave", later, "--no-snapshot"});
  EXPECT_EQ(marooned.status, 0) << marooned.err;
  EXPECT_EQ(r.head().message, "maroon dave from a.txt");
}

// Pairs each accepted spelling with the one label that both the report and the operation log must
// use, and with the separate wording of the change message.
TEST(Migrate, EachFormLabelsItsReportOperationAndVersion) {
  struct Case {
    const char* spec;
    std::string label;
    std::string subject;
  };
  // Input is normalized before it is shown: `public` is reported as `internal`, the plus sign of
  // `+1600000000` is dropped, and `restricted=,alice,` loses its two empty names and leaves alice
  // alone.
  const std::vector<Case> cases = {
      {"public", "internal", "migrate a.txt to Internal"},
      {"internal", "internal", "migrate a.txt to Internal"},
      {"embargoed=+1600000000", "embargoed@1600000000",
       "migrate a.txt to Embargoed { reveal_at: 1600000000 }"},
      // Only this identity named: no bundle, no directory.
      {"restricted=,alice,", "restricted=alice", R"(migrate a.txt to Restricted(["alice"]))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // A new repository per case, so the head and the last operation can only come from the spec
    // under test.
    ResealRepo r;
    const std::string dir = r.outside("wave");
    const Result migrated = r.s.run({"migrate", "a.txt", c.spec, dir});
    expect_ok(migrated, "migrated a.txt -> " + c.label + " (new oid: " + r.head_oid8("a.txt") +
                            ")\n  run `varn bundle` to ship the re-sealed object to all peers\n");
    // The directory was passed on the command line, yet it is created only when there is a bundle
    // to put in it.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(r.head().message, c.subject);
    EXPECT_EQ(r.ops().back().description, "migrate a.txt → " + c.label);
    expect_ok(r.s.run({"cat", "a.txt"}), "plan\n");
  }
}

// The wave's files are judged after the re-seal and before anything is persisted.
TEST(Migrate, ABundleTheNextCaptureWouldRecordIsRefusedBeforeAnythingIsWritten) {
  ResealRepo r;
  // Must exist before the loop, since the third case runs from inside it.
  r.s.make_dir("sub");
  const auto before = r.store_files();
  struct Case {
    std::vector<std::string> args;
    // Empty runs the command without a chosen directory. With `sub`, relative arguments resolve
    // from there, so `../a.txt` is the a.txt at the root and `.` is `sub` itself.
    fs::path cwd;
    std::string shown;
  };
  // Without a directory argument the bundle goes to `.`, which here lies in the working tree. In
  // the second case carol and dave would both get a file, but the refusal names carol's alone.
  const std::vector<Case> cases = {
      {{"migrate", "a.txt", "restricted=alice,dave"}, {}, "./grant-dave.bundle"},
      {{"migrate", "a.txt", "restricted=carol,alice,dave", "sub/out"},
       {},
       "sub/out/grant-carol.bundle"},
      {{"migrate", "../a.txt", "restricted=alice,dave", "."}, "sub", "./grant-dave.bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const Result refused = r.s.run(c.args, "", c.cwd);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // A run from a subdirectory first prints which repository it found, so stderr holds that line
    // ahead of the refusal.
    const std::string found =
        c.cwd.empty() ? "" : "repo: " + r.s.work().string() + " (found from sub)\n";
    EXPECT_EQ(refused.err, found + refusal(reseal_in_tree(c.shown)));
  }
  EXPECT_EQ(r.store_files(), before);
  EXPECT_FALSE(fs::exists(r.s.work() / "grant-dave.bundle"));
  EXPECT_FALSE(fs::exists(r.s.work() / "sub/out"));

  // Where `.varnignore` keeps captures away, the wave may go.
  r.s.write_file(".varnignore", "*.bundle\n");
  // The new `.varnignore` is itself an edit, and migrate refuses while a working change is in
  // progress, so it has to be finalized first.
  ASSERT_EQ(r.s.run({"new", "-m", "ignore bundles"}).status, 0);
  // Same arguments as the first refused case; only the ignore rule differs.
  const Result migrated = r.s.run({"migrate", "a.txt", "restricted=alice,dave"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(reseal_mode_of((r.s.work() / "grant-dave.bundle").string()), "600");
}

// A holder's name becomes part of its bundle's file name, so a name that would put the file
// anywhere but the named directory is refused before anything is written.
TEST(Migrate, AHolderNameThatWouldLeaveTheDirectoryIsRefused) {
  ResealRepo r;
  const auto before = r.store_files();
  const std::string dir = r.outside("wave");
  // A backslash is refused as well as a slash, even where the file system would accept it as an
  // ordinary character.
  for (const std::string name : {"../escape", "sub/dir", "back\\slash"}) {
    SCOPED_TRACE(name);
    // carol's name is fine and comes before the bad one, so the missing directory checked at the
    // end shows that one bad name stops the whole wave, not just its own bundle.
    expect_refused(r.s.run({"migrate", "a.txt", "restricted=alice,carol," + name, dir}),
                   refusal("refusing to write the grant bundle for " + name + ": `grant-" + name +
                           ".bundle` would not be a file in " + dir +
                           " — a grantee name holding a path separator or NUL names no file "
                           "there, and nothing was re-sealed"));
  }
  EXPECT_EQ(r.store_files(), before);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Migrate, AWorkingChangeInProgressIsCapturedAndRefused) {
  ResealRepo r;
  // The edit is to b.txt while the migrate names a.txt: unfinished work on another path blocks it
  // too.
  r.s.write_file("b.txt", "edited\n");
  const std::size_t ops = r.ops().size();
  const Result refused = r.s.run({"migrate", "a.txt", "internal", r.outside("wave")});
  expect_refused(refused,
                 refusal("backend error: refusing to migrate a.txt: a working change is in "
                         "progress, and a migrate signs its re-seal on top of it, which would "
                         "sign that work before the finalize gates judge it. Finalize it first "
                         "with `varn new`, then run the migrate again."));
  // Capturing the edit adds no entry to the operation log, so the count stays the same although
  // the working change was updated.
  EXPECT_EQ(r.ops().size(), ops);
  EXPECT_FALSE(fs::exists(r.outside("wave")));
  // The edit was captured into the working change before the refusal.
  const std::string status = r.s.run({"status"}).out;
  EXPECT_NE(status.find("working change"), std::string::npos) << status;
  EXPECT_NE(status.find("M  b.txt"), std::string::npos) << status;
  // Once the edit is finalized, the command refused above succeeds unchanged.
  ASSERT_EQ(r.s.run({"new", "-m", "edit"}).status, 0);
  EXPECT_EQ(r.s.run({"migrate", "a.txt", "internal", r.outside("wave")}).status, 0);
}

// The re-seal and its operation stand when a bundle cannot be written afterwards.
TEST(Migrate, ABundleThatCannotBeWrittenLeavesTheReSealRecorded) {
  ResealRepo r;
  const std::string dir = r.outside("wave");
  fs::create_directories(dir + "/grant-dave.bundle");  // a directory where the file would go
  const Result failed = r.s.run({"migrate", "a.txt", "restricted=alice,dave", dir});
  // Status 1 does not mean here that nothing happened, unlike in the refusals above: the head and
  // operation checks below find the re-seal recorded, while stdout stays empty and only stderr
  // names the failed file.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("varn: write " + dir + "/grant-dave.bundle: ")) << failed.err;
  EXPECT_EQ(r.head().message, R"(migrate a.txt to Restricted(["alice", "dave"]))");
  EXPECT_TRUE(r.head().signature.has_value());
  EXPECT_EQ(r.ops().back().description, "migrate a.txt → restricted=alice,dave");
}

}  // namespace
}  // namespace varn::test
