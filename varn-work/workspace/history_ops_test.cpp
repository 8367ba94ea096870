/*
 * Checks how a position's version is chosen, how its tip is recorded and how signatures reach the
 * disk. Two fixtures serve this: one opens a real repository for the graph and signing tests, the
 * other builds only the directories and layout that recording a tip needs. The tests tell memory
 * from disk by comparing the handle with the tip file or with a second open of the same
 * repository.
 */
#include "varn-work/workspace/history_ops.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "varn-codec/crypto.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::ScratchDir;

// An open repository with nothing recorded; `keyed` gives the handle an identity keypair and the
// engine its author key, as an open with custody unlocked does.
struct TipRepo {
  ScratchDir dir;
  Workspace workspace;
  explicit TipRepo(bool keyed = false) {
    dir.make_repo();
    workspace = open();
    if (keyed) {
      auto keypair =
          std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
      // The public key is copied out before the pointer is moved into the workspace, after which
      // `keypair` is empty.
      workspace.engine.author_key = keypair->public_key;
      workspace.keypair = std::move(keypair);
    }
  }
  // Gives a second handle on the same directory. It sees only what was persisted, so the tests use
  // it to tell a saved version from one held in memory.
  Workspace open() const {
    auto opened = open_workspace(dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(*opened);
  }
  // The version goes into the engine's graph with an empty tree and is not persisted, so a fresh
  // open does not know it.
  Oid add(std::vector<Oid> parents, std::string message) {
    return core::add_version_default(workspace.engine, {std::move(parents), std::move(message), {}})
        .value();
  }
};

TEST(ResolveChange, TipThenTheWorkingVersionsParentThenTheFirstHead) {
  TipRepo repo;
  EXPECT_EQ(resolve_change(repo.workspace, std::nullopt), std::nullopt) << "nothing recorded";
  const Oid a = repo.add({}, "a");
  const Oid b = repo.add({}, "b");
  // Listing b before a makes the parent order visible: the expected answer for this version is b,
  // although a was added first.
  const Oid on_b = repo.add({b, a}, "merge");
  const Oid root = repo.add({}, "root");
  // The heads are on_b and root, since a and b have a child. Asking the engine which comes first
  // keeps the test independent of their order.
  const Oid first_head = repo.workspace.engine.graph_heads().front();

  struct Case {
    const char* what;
    std::optional<Oid> tip;
    std::optional<Oid> working;
    std::optional<Oid> expected;
  };
  const Case cases[] = {
      {"no tip, no working version: the first head", std::nullopt, std::nullopt, first_head},
      {"the working version's first parent", std::nullopt, on_b, b},
      {"a root working version gives none, though there are heads", std::nullopt, root,
       std::nullopt},
      {"a working version the graph lacks gives none", std::nullopt,
       core::testing::filled::oid(0x33), std::nullopt},
      {"a recorded tip wins", a, on_b, a},
      {"even one the graph lacks", core::testing::filled::oid(0x44), std::nullopt,
       core::testing::filled::oid(0x44)},
  };
  for (const Case& c : cases) {
    // Setting the field is enough, because resolve_change reads the handle and not the tip file.
    repo.workspace.tip = c.tip;
    EXPECT_EQ(resolve_change(repo.workspace, c.working), c.expected) << c.what;
  }
}

// A position over its own directory, primary or lane, as set_tip sees it.
struct Position {
  ScratchDir dir;
  Workspace workspace;
  // No repository is opened: the tip functions need only the layout, the lane id and the handle's
  // tip. For a primary the position directory is the store itself; a lane has its own directory
  // beside it.
  explicit Position(bool lane) {
    const fs::path store = dir.path() / "store";
    const fs::path position = lane ? dir.path() / "lane" : store;
    fs::create_directories(store);
    fs::create_directories(position);
    workspace.layout = {store, position, {}};
    if (lane) workspace.lane_id = "L1";
  }
  fs::path tip_file() const { return workspace.layout.position_dir / "tip"; }
};

TEST(SaveTipIfSet, WritesInALaneOrWhereATipIsAlreadyRecorded) {
  struct Case {
    const char* what;
    bool lane;
    std::optional<Oid> recorded;
    // Whether the call is expected to write the new tip; if not, both the file and the handle must
    // stay as they were.
    bool written;
  };
  const Case cases[] = {
      {"primary without a recorded tip: nothing", false, std::nullopt, false},
      {"primary with a recorded tip", false, core::testing::filled::oid(1), true},
      {"lane without a recorded tip", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Position p(c.lane);
    p.workspace.tip = c.recorded;
    // The new tip is oid(2) in every case and differs from any recorded one, so an unchanged
    // handle cannot be mistaken for an updated one.
    ASSERT_TRUE(save_tip_if_set(p.workspace, core::testing::filled::oid(2)).has_value()) << c.what;
    EXPECT_EQ(fs::exists(p.tip_file()), c.written) << c.what;
    EXPECT_EQ(p.workspace.tip,
              c.written ? std::optional(core::testing::filled::oid(2)) : c.recorded)
        << c.what;
    // In the second case oid(1) was set only in the handle, so a file holding oid(2) must come
    // from this call. In the first case no file exists and the load gives none.
    EXPECT_EQ(core::load_tip(p.workspace.layout),
              c.written ? std::optional(core::testing::filled::oid(2)) : std::nullopt)
        << c.what;
  }
}

TEST(SetTip, NoneDeletesTheEntry) {
  Position p(false);
  ASSERT_TRUE(set_tip(p.workspace, core::testing::filled::oid(3)).has_value());
  EXPECT_EQ(core::load_tip(p.workspace.layout), core::testing::filled::oid(3));
  ASSERT_TRUE(set_tip(p.workspace, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(p.tip_file()));
  EXPECT_EQ(p.workspace.tip, std::nullopt);
  // Deleting an entry that is already gone is no failure.
  EXPECT_TRUE(set_tip(p.workspace, std::nullopt).has_value());
}

TEST(SetTip, AnEntryThatCannotBeReplacedIsReportedAndTheHandleKeepsItsTip) {
  for (const bool lane : {false, true}) {
    Position p(lane);
    // A recorded tip is needed for the primary: without one save_tip_if_set would return success
    // before it touched the blocked entry.
    p.workspace.tip = core::testing::filled::oid(4);
    // A directory in the entry's place can be neither renamed over nor deleted.
    fs::create_directories(p.tip_file() / "occupied");
    // The two values take different paths: oid(5) has to replace the entry, while the empty one
    // has to delete it. Both must fail and leave oid(4) in the handle.
    for (const std::optional<Oid>& tip :
         {std::optional(core::testing::filled::oid(5)), std::optional<Oid>()}) {
      auto written = save_tip_if_set(p.workspace, tip);
      ASSERT_FALSE(written.has_value()) << "lane " << lane;
      EXPECT_TRUE(written.error().message.starts_with("write working state: "))
          << written.error().message;
      EXPECT_EQ(written.error().code, "error");
      EXPECT_EQ(p.workspace.tip, core::testing::filled::oid(4)) << "lane " << lane;
    }
  }
}

TEST(SignChangeRecord, SignsHeldVersionsAndRefusesUnknownOnes) {
  TipRepo repo(true);
  const Oid version = repo.add({}, "m");
  ASSERT_TRUE(sign_change_record(repo.workspace, version).has_value());
  const core::ChangeNode* node = repo.workspace.engine.graph_node(version);
  ASSERT_TRUE(node->signature.has_value());
  // Goes beyond the signature's presence: the node must also pass the check used for received
  // changes.
  EXPECT_TRUE(codec::verify_received_change(*node).has_value());

  Oid unknown = core::testing::filled::oid(0);
  // The message shows the first eight bytes in hex: ab, six zero bytes, then 01. Setting byte 7
  // pins where the shortened id ends.
  unknown[0] = 0xab;
  unknown[7] = 0x01;
  auto refused = sign_change_record(repo.workspace, unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "backend error: cannot sign unknown change ab00000000000001");
  EXPECT_EQ(refused.error().code, "error");
}

TEST(SignAndPersist, WithoutAKeypairNeitherSignsNorPersists) {
  TipRepo repo;
  const Oid version = repo.add({}, "m");
  ASSERT_TRUE(sign_and_persist(repo.workspace, version).has_value());
  EXPECT_FALSE(repo.workspace.engine.graph_node(version)->signature.has_value());
  // The version is in this handle's graph but not in a fresh open's, so the successful call saved
  // nothing.
  EXPECT_EQ(repo.open().engine.graph_node(version), nullptr);
  // Not even an unknown version is refused: there is nothing to sign it with.
  EXPECT_TRUE(sign_and_persist(repo.workspace, core::testing::filled::oid(9)).has_value());
}

TEST(SignAndPersist, TheSignatureReachesThePositionAndARefusalPersistsNothing) {
  TipRepo repo(true);
  const Oid version = repo.add({}, "m");
  // The refused id is unknown, while `version` waits unsaved in the same engine. Had the position
  // been persisted despite the refusal, the reopen below would find `version`.
  auto refused = sign_and_persist(repo.workspace, core::testing::filled::oid(9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(repo.open().engine.graph_node(version), nullptr);

  ASSERT_TRUE(sign_and_persist(repo.workspace, version).has_value());
  Workspace reopened = repo.open();
  const core::ChangeNode* node = reopened.engine.graph_node(version);
  // Stops the test here if the version did not reach the disk, since the next checks dereference
  // the node.
  ASSERT_NE(node, nullptr);
  // Comparing with the handle's own signature shows that the one made in memory is the one saved.
  // The check after it rules out both being empty.
  EXPECT_EQ(node->signature, repo.workspace.engine.graph_node(version)->signature);
  EXPECT_TRUE(node->signature.has_value());
}

}  // namespace
}  // namespace varn::work
