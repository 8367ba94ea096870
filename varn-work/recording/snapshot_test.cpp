/*
 * Checks the recording guards, the retirement of unchanged versions and the signing step on a
 * temporary repository with its own machine id. The tests write files, record them through the
 * code under test, and then look at three places that must agree: the slot in the handle, the
 * position files on disk and the heads of the graph. Several tests walk one repository through
 * successive states, so their steps depend on the order they stand in.
 */
#include "varn-work/recording/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/settings/machine_id.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

struct SnapshotRepo : testing::SealedRepo {
  // This machine's id is kept in a configuration directory of the test's own.
  testing::ScopedEnv home{"HOME", std::nullopt};
  // The directory belongs to the base class, which is constructed before this member, so its path
  // can be used in the initializer.
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  // Reads the disk anew at each call. A capture taken earlier does not follow later edits, so a
  // test that removes a file has to capture again.
  TreeCapture capture() { return capture_from_read(*read_working_tree(dir.path()), dir.path()); }
};

TEST(CheckCanRecord, ArrivalFromAnotherMachineRefusesAfterCustody) {
  SnapshotRepo repo;
  const auto mine = machine_id();
  ASSERT_TRUE(mine);
  const fs::path by = core::materialized_by_path(repo.handle.layout);
  // Text that is empty once trimmed tells nothing about another machine and must not block
  // recording.
  for (const char* text : {"", "  \n"}) {
    repo.dir.write(fs::relative(by, repo.dir.path()), text);
    EXPECT_FALSE(copied_from_other_machine(repo.handle)) << text;
  }
  // The added line end shows that the id is compared after trimming.
  repo.dir.write(fs::relative(by, repo.dir.path()), *mine + "\n");
  EXPECT_FALSE(copied_from_other_machine(repo.handle));
  EXPECT_TRUE(check_can_record(repo.handle).has_value());

  // This has the minted shape, 32 lower-case hex digits, so it is read as another machine's id and
  // not as damage. The code is the same for both, which is why the opening words of the message
  // are checked too.
  repo.dir.write(fs::relative(by, repo.dir.path()), "0123456789abcdef0123456789abcdef\n");
  auto refused = check_can_record(repo.handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unmaterialized_arrival");
  EXPECT_TRUE(refused.error().message.starts_with("this repo's `.varn` was copied"));
  // Custody is checked first.
  repo.handle.custody_lock = CustodyLockFacts{};
  // The foreign id is still in the file, so both guards would refuse; the code `error` shows that
  // the custody one answered.
  EXPECT_EQ(check_can_record(repo.handle).error().code, "error");
}

TEST(RequireDescribedParent, OnlyARecordedUndescribedChangeRefuses) {
  SnapshotRepo repo;
  // Nothing is recorded yet, so there is no change that would need a name.
  EXPECT_TRUE(require_described_parent(repo.handle));
  for (const char* blank : {"", "  ", "(working change)", " (working change)\n"}) {
    EXPECT_TRUE(is_undescribed_message(blank)) << blank;
  }
  EXPECT_FALSE(is_undescribed_message("fix"));
  repo.dir.write("a", "a");
  ASSERT_TRUE(snapshot_working_change(repo.handle, "(working change)", {}));
  auto refused = require_described_parent(repo.handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "undescribed_parent");
  // Recording again under a name is enough to lift the refusal; the files need not change.
  ASSERT_TRUE(snapshot_working_change(repo.handle, "named", {}));
  EXPECT_TRUE(require_described_parent(repo.handle));
}

TEST(DropEmptyWorkingChange, DropsOnlyATreeItsBaseAlreadyHolds) {
  SnapshotRepo repo;
  const Oid base = repo.version({{"a", repo.seal("a")}});
  repo.dir.write("a", "a");
  repo.dir.write("b", "b");
  const Oid more = snapshot_working_change(repo.handle, "more", {})->version;
  // The extra file `b` makes the tree differ from the base, so the version is kept and the slot
  // still holds it.
  EXPECT_FALSE(*drop_empty_working_change(repo.handle, more, std::vector{base}));
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);

  fs::remove(repo.dir.path() / "b");
  // With `b` gone the tree equals the base again. The drop also relies on this version having no
  // predecessors, since one that supersedes a finalized version is kept.
  const Oid back = snapshot_working_change(repo.handle, "back", {})->version;
  EXPECT_TRUE(*drop_empty_working_change(repo.handle, back, std::vector{base}));
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNone);
  EXPECT_EQ(repo.handle.engine.graph_heads(), std::vector<Oid>{base});
  // Reads the position back from disk, to show that the drop was persisted and not only made in
  // the handle.
  EXPECT_FALSE(read_position(repo.handle.layout).working);
}

TEST(SignWorkingChangeStep, GatesFirstThenRecordThenTheUndescribedRefusal) {
  SnapshotRepo repo;
  repo.dir.write("a", "a");
  repo.dir.write(".env", "TOKEN=1");
  // A secret-shaped name sealed Internal only by fallthrough: refused before anything is recorded.
  const TreeCapture with_secret = repo.capture();
  auto refused = sign_working_change_step(repo.handle, &with_secret, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "mis_seal");
  // The gate refused before the recording step, so the position on disk names no working version.
  EXPECT_FALSE(read_position(repo.handle.layout).working);

  fs::remove(repo.dir.path() / ".env");
  // The first capture still lists the removed .env and would be refused again, so a new one is
  // needed.
  const TreeCapture capture = repo.capture();
  auto undescribed = sign_working_change_step(repo.handle, &capture, {}, false);
  ASSERT_FALSE(undescribed);
  EXPECT_TRUE(
      undescribed.error().message.starts_with("refusing to sign an un-described working change"));
  // The capture stays recorded, unsigned.
  const auto working = read_position(repo.handle.layout).working;
  ASSERT_TRUE(working);
  EXPECT_EQ(repo.handle.engine.graph_description(*working), "(working change)");

  ASSERT_TRUE(snapshot_working_change(repo.handle, "named", {}));
  // No name is passed here: the step takes `named` from the version in the slot. The capture can
  // be used again because the files have not changed since it was taken.
  auto signed_step = sign_working_change_step(repo.handle, &capture, {}, false);
  ASSERT_TRUE(signed_step) << signed_step.error().message;
  EXPECT_TRUE(signed_step->finalized);
  // The signed change has no base, so its only file counts as sealed for the first time.
  EXPECT_EQ(signed_step->first_sealed, std::vector<std::string>{"a"});
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNextChange);
  const auto position = read_position(repo.handle.layout);
  EXPECT_FALSE(position.working);
  EXPECT_EQ(position.next_change, repo.handle.working_slot.change);
  // The signed version is the only head left, so the earlier recordings of the same change do not
  // linger beside it.
  EXPECT_EQ(repo.handle.engine.graph_heads(), std::vector<Oid>{signed_step->version});
}

TEST(SignWorkingChangeStep, NothingRecordedStartsAFreshChangeWithoutMaterializing) {
  SnapshotRepo repo;
  // Planted so that its removal can be seen at the end: starting a fresh change clears the saved
  // hash even when no files are written.
  ASSERT_TRUE(core::save_tree_hash(repo.handle.layout, codec::as_bytes("stale hash")));
  // A null capture is allowed only because the last argument skips the capture.
  auto step = sign_working_change_step(repo.handle, nullptr, {}, true);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_FALSE(step->finalized);
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNextChange);
  EXPECT_TRUE(core::load_tree_hash(repo.handle.layout).empty());
}

TEST(WorkingChangeSubject, FirstLineTrimmedOrThePlaceholder) {
  SnapshotRepo repo;
  EXPECT_EQ(working_change_subject(repo.handle), "(working change)");
  repo.dir.write("a", "a");
  // The cut at the line break leaves spaces on both sides and a carriage return at the end, and
  // trimming takes them off.
  ASSERT_TRUE(snapshot_working_change(repo.handle, "  subject line \r\nbody", {}));
  EXPECT_EQ(working_change_subject(repo.handle), "subject line");
  ASSERT_TRUE(snapshot_working_change(repo.handle, "", {}));
  // An empty description on a recorded version stays empty; the placeholder above stands for
  // having no recorded version.
  EXPECT_EQ(working_change_subject(repo.handle), "");
}

}  // namespace
}  // namespace varn::work
