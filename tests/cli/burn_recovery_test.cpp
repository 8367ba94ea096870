// A burn whose save stops after its tombstones were written: a target kept inside a pack, and a
// loose file that cannot be deleted. The store still opens, `verify` finds nothing missing, the
// other paths read, the barrier stands, and the destruction completes once the obstacle is gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// a.txt and b.txt recorded in one change; `target` is a.txt's object.
struct BurnFaultRepo {
  Session s;
  std::string target;
  BurnFaultRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("b.txt", "other\n");
    EXPECT_EQ(s.run({"new", "-m", "b"}).status, 0);
    const std::set<std::string> before = loose();
    s.write_file("a.txt", "secret\n");
    EXPECT_EQ(s.run({"new", "-m", "a"}).status, 0);
    for (const std::string& name : loose()) {
      if (!before.contains(name)) target = name;
    }
    EXPECT_EQ(target.size(), 64u);
  }
  fs::path objects() const { return s.work() / ".varn" / "objects"; }
  std::set<std::string> loose() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(objects())) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }
  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  std::vector<core::OpRecord> ops() const { return core::load_op_log(layout()).value(); }
  bool tombstoned() const {
    return core::burn_log_contains(core::load_burn(layout()).value(),
                                   codec::parse_hex_id<codec::Oid>(target).value());
  }
  // What must hold after the stopped save: the tombstone and the barrier on disk, the store
  // readable, the other path intact, the burned one labelled burned.
  void expect_stopped_burn_stands() const {
    EXPECT_TRUE(tombstoned());
    const std::vector<core::OpRecord> log = ops();
    EXPECT_EQ(log.back().description, "burn a.txt");
    EXPECT_TRUE(log.back().barrier);
    expect_ok(s.run({"cat", "b.txt"}), "other\n");
    EXPECT_TRUE(s.run({"cat", "a.txt"}).err.starts_with("varn: a.txt was burned at "));
    EXPECT_EQ(s.run({"undo"}).status, 1);
  }
};

TEST(BurnRecovery, ATargetInsideAPackStopsTheSaveAfterTheTombstonesAndGcFinishesIt) {
  BurnFaultRepo r;
  ASSERT_EQ(r.s.run({"gc", "--pack"}).status, 0);
  ASSERT_TRUE(r.loose().empty());
  expect_refused(
      r.s.run({"burn", "a.txt"}),
      refusal("backend error: refusing to burn " + r.target +
              ": its ciphertext is inside a pack, and a burn destroys bytes by deleting a file. "
              "Deleting nothing and recording the tombstone anyway would be ADR 0038 lying about "
              "destroyed content. Run `varn gc --pack` — the tombstone is already recorded, so "
              "this address is outside gc's keep set and the repack rewrites its bucket without "
              "the burned span. Then burn again (or let the next save retry): it is idempotent"));
  r.expect_stopped_burn_stands();
  expect_ok(r.s.run({"verify"}), "all objects OK — 2 object(s) verified\n");

  // The repack leaves the burned span behind; burning again then completes.
  ASSERT_EQ(r.s.run({"gc", "--pack"}).status, 0);
  const Result again = r.s.run({"burn", "a.txt"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("burned 1 object(s) at a.txt — tier: never-pushed\n"));
  expect_ok(r.s.run({"verify"}), "all objects OK — 1 object(s) verified\n");
  expect_ok(r.s.run({"cat", "b.txt"}), "other\n");
}

TEST(BurnRecovery, AnObjectThatCannotBeDeletedLeavesTheTombstoneAndTheNextSaveFinishes) {
  BurnFaultRepo r;
  // A directory where the object's file was: deleting it fails after `.varn/burn` is written.
  const fs::path file = r.objects() / r.target;
  fs::remove(file);
  fs::create_directories(file / "held");
  const Result stopped = r.s.run({"burn", "a.txt"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.starts_with("varn: backend error: destroy object " + r.target + ": "))
      << stopped.err;
  r.expect_stopped_burn_stands();

  // With the obstacle gone, any later save deletes what the tombstones name.
  fs::remove_all(file);
  const Result again = r.s.run({"burn", "a.txt"});
  EXPECT_EQ(again.status, 0) << again.err;
  expect_ok(r.s.run({"verify"}), "all objects OK — 1 object(s) verified\n");
  expect_ok(r.s.run({"cat", "b.txt"}), "other\n");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace varn::test
