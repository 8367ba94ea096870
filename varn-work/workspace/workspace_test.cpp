/*
 * Checks how a repository on disk becomes a workspace handle, and when opening or reading one is
 * refused. Most tests build a repository or lane in a scratch directory, write marker files under
 * `.varn`, open it by path or from the current directory, and compare the handle's fields or the
 * exact refusal text. Some then reopen the handle, or query versions through it, to separate what
 * comes from disk from what lives only in memory. The tests touch process-wide state too: the
 * working directory, environment variables and the declared repo need, so each sets what it
 * depends on before opening.
 */
#include "varn-work/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "varn-codec/keypair.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-identity/custody.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// Builds the expected refusal around three varying parts. Callers pass `asked` and `remote` with
// any backticks already in place, because a recorded value is quoted in the message while the
// fallback phrase for a missing one is not.
std::string deferred_refusal(const std::string& root, const std::string& asked,
                             const std::string& remote) {
  return root + " is a body-deferred position (.varn/deferred-bodies, recorded by " + asked +
         "): its changes name object bodies it has never fetched, and each is fetched from the "
         "remote " +
         remote +
         " when a question needs it. This verb declared neither that it fetches each body "
         "before reading it nor that it reads none, and here such a verb is refused rather than "
         "risk reporting an unfetched body as absent, sealed or missing (#2043, ADR 0093). "
         "`varn doctor` describes the position; the verb that made it is the one that reads it.";
}

// One deferred position is opened under each of the three declarations, so the declaration alone
// decides the outcome. Both declared forms must yield the `.varn` directory itself, not the
// repository root.
TEST(DeferredBodies, OnlyAnUndeclaredVerbIsRefused) {
  ScratchDir dir;
  dir.make_repo("cache");
  dir.write("cache/.varn/deferred-bodies", "remote = origin\nasked = varn seek\n");
  const fs::path root = dir.path() / "cache";

  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kNothingDeclared).error(),
            deferred_refusal(root.string(), "`varn seek`", "`origin`"));
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kReadsNoBodies).value(), root / ".varn");
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kFetchesEachBody).value(), root / ".varn");

  // A record with nothing in it still marks the position.
  dir.write("cache/.varn/deferred-bodies", "");
  // The empty record supplies neither key, so both places in the message fall back to the same
  // unquoted phrase instead of showing empty backticks.
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kNothingDeclared).error(),
            deferred_refusal(root.string(), "an unrecorded value", "an unrecorded value"));

  // Without the record nothing is refused.
  dir.make_repo("plain");
  EXPECT_TRUE(open_repo_at(dir.path() / "plain", BodyDeclaration::kNothingDeclared).has_value());
}

TEST(RepoNeedGuard, ReadingAWithheldPartStopsTheProgram) {
  // EXPECT_DEATH matches its second argument as a regular expression against stderr, so the
  // literal parentheses have to be escaped. Unescaped, they would form a group and the pattern
  // would no longer match the printed text.
  const std::string graph_message =
      "this verb declared `RepoNeed` without `graph` in `COMMANDS` \\(crates/varn-cli/src/main\\) "
      "and then read history. A withheld graph is not an empty one: add `graph` to the verb's "
      "row \\(#1536\\).";
  const std::string objects_message =
      "this verb declared `RepoNeed` without `objects` in `COMMANDS` "
      "\\(crates/varn-cli/src/main\\) and then read content. A withheld store is not an empty "
      "one: add `objects` to the verb's row \\(#1536\\).";
  // A default workspace withholds nothing, so the same two calls that stop the program further
  // down simply answer "empty" and "unknown" here. This proves that it is the flag, not the lack
  // of data, that causes the stop.
  Workspace all;
  EXPECT_TRUE(repo_heads(all).empty());
  EXPECT_FALSE(all.engine.object_known(codec::Oid{}));

  Workspace none;
  // Graph and objects are withheld by separate flags, one on the engine and one on its object
  // store, and each has its own message.
  none.engine.set_graph_withheld(true);
  none.engine.objects().set_withheld(true);
  // Counting what the handle holds loads nothing, so any verb may do it.
  EXPECT_TRUE(graph_ids_topo(none).empty());
  // The dying statement runs in a child process, so `none` is still usable in this process for the
  // next check.
  EXPECT_DEATH(repo_heads(none), graph_message);
  EXPECT_DEATH(none.engine.object_known(codec::Oid{}), objects_message);
}

// Walks through what discovery can find at `.varn` when it is not a plain repository: a file
// instead of a directory, a lane with a missing store, a lane without an id, and finally a
// complete lane. The refusals name the place as "." because each open starts in the directory that
// holds the `.varn`.
TEST(OpenCurrentRepo, RefusesDockPointersAndBrokenLanes) {
  ScratchDir dir;
  dir.make_repo("main");
  const fs::path store = dir.path() / "main" / ".varn";

  dir.write("dock/.varn", "old pointer");
  {
    testing::ScopedCwd in(dir.path() / "dock");
    EXPECT_EQ(open_current_repo().error(),
              ". is a retired `--at` worktree-dock pointer (named docks are gone, ADR "
              "0034/#253). Delete this directory and use `varn lane new` for a sealed position "
              "over the shared store.");
  }

  // A lane whose store is gone is refused for that, even without its own id.
  const fs::path gone = dir.path() / "gone";
  // This directory lacks a lane-id as well, so it would also qualify for the "malformed lane"
  // refusal tested next. Expecting the missing-store message pins the order of the two checks.
  dir.write("stray/.varn/store", gone.string() + "\n");
  {
    testing::ScopedCwd in(dir.path() / "stray");
    EXPECT_EQ(open_current_repo().error(), "lane at . points at a missing store " + gone.string());
  }

  dir.write("lane/.varn/store", store.string() + "\n");
  {
    testing::ScopedCwd in(dir.path() / "lane");
    EXPECT_EQ(open_current_repo().error(), "malformed lane at . — no lane-id in its .varn/");
  }
  // Adding the id to the lane just refused is the only change, and it turns the refusal into a
  // successful open. The files end in a newline, which must not reach the handle: "0123\n" is read
  // back as "0123".
  dir.write("lane/.varn/lane-id", "0123\n");
  {
    testing::ScopedCwd in(dir.path() / "lane");
    const auto opened = open_current_repo();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->store_dir, store);
    EXPECT_EQ(opened->lane_id, "0123");
    // A lane without a registry entry does not hold the restricted keys.
    EXPECT_TRUE(opened->engine.hold_narrowed);
  }
}

// The parts withheld from a handle follow the process-wide need that is set at the moment of
// opening. Opening twice, first with no needs and then with both, shows the flags going from
// withheld to available.
TEST(RepoNeedGuard, TheHandleIsOpenedWithTheDispatchedRowsParts) {
  ScratchDir dir;
  dir.make_repo();
  testing::ScopedCwd in(dir.path());
  core::set_current_repo_need(0);
  const auto opened = open_current_repo();
  // The full need goes back before the first assertion, since a failing ASSERT returns from the
  // test at once and would otherwise leave a need of 0 behind for later tests in this process. The
  // handle already opened keeps its withheld flags.
  core::set_current_repo_need(core::kNeedGraph | core::kNeedObjects);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->engine.graph_withheld());
  EXPECT_TRUE(opened->engine.objects().withheld());
  auto full = open_current_repo();
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_FALSE(full->engine.graph_withheld());
  EXPECT_FALSE(full->engine.objects().withheld());
}

// What the open installs in the engine from the store directory: the sparse view and the keys of
// the registered peers.
TEST(WorkspaceOpen, InstallsTheViewAndThePeerKeys) {
  ScratchDir dir;
  dir.make_repo();
  const codec::PublicKey peer = codec::IdentityKeypair::generate().public_key;
  const codec::PublicKey stranger = codec::IdentityKeypair::generate().public_key;
  identity::PeerRegistry registry;
  identity::registry_insert(registry, "bob", identity::ed25519_to_openssh_line(peer).value());
  // This line cannot be decoded into a key. The open must still succeed and still honour bob's
  // key, so one bad registry entry does not cost the others.
  identity::registry_insert(registry, "broken", "ssh-ed25519 not-base64");
  ASSERT_TRUE(identity::write_registry(dir.path() / ".varn" / "peers", registry).has_value());

  struct Case {
    std::string view;
    std::vector<std::pair<std::string, bool>> paths;
  };
  const std::vector<Case> cases = {
      {"", {{"src/a.c", true}, {"README.md", true}}},
      {"# only a comment\n\n", {{"src/a.c", true}}},
      {"docs/**\n  README.md  \n",
       {{"docs/a/b.md", true}, {"README.md", true}, {"src/README.md", false}, {"docs", false}}},
      {"docs\\**\n", {{"docs/x", true}, {"docs\\x", true}, {"src/x", false}}},
      {"docs/\n", {{"docs/x", false}}},
  };
  // The view is read when the workspace opens, so each case rewrites the file first and opens a
  // fresh handle. The purge policy is checked every time because it must not vary with the view.
  for (const Case& c : cases) {
    dir.write(".varn/view", c.view);
    auto workspace = open_workspace(dir.path(), 1000, true, true);
    ASSERT_TRUE(workspace.has_value()) << workspace.error();
    for (const auto& [path, in] : c.paths) {
      EXPECT_EQ(core::in_view(workspace->engine, path), in) << c.view << " / " << path;
    }
    const core::PurgePolicy& policy = workspace->engine.purge_policy;
    EXPECT_EQ(policy.kind, core::PurgePolicy::Kind::kPeer);
    // A key in the registry gets its purges honoured, while a key that was generated but not
    // registered is quarantined rather than refused outright.
    EXPECT_EQ(core::peer_purge_policy(policy.keys, peer), codec::PurgeVerdict::Honor);
    EXPECT_EQ(core::peer_purge_policy(policy.keys, stranger), codec::PurgeVerdict::Quarantine);
  }
}

TEST(OpenWorkspace, BothPositionFilesMakeTheSlotTheWorkingChange) {
  ScratchDir dir;
  dir.make_repo();
  const core::StoreLayout layout = core::StoreLayout::primary(dir.path() / ".varn");
  // A version the graph holds: the open refuses a `working` that names one it does not.
  auto first = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(first.has_value()) << first.error();
  const codec::Oid working = core::add_version_default(first->engine, {{}, "working", {}}).value();
  // The version exists only in the first handle's engine until this call writes it out. Without
  // it, the second open would find a `working` file naming a version its graph lacks.
  ASSERT_TRUE(persist_position(*first).has_value());
  codec::ChangeId pending{};
  pending[0] = 9;
  ASSERT_TRUE(core::save_working(layout, working));
  ASSERT_TRUE(core::save_next_change(layout, pending));

  const auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->working_slot.kind, WorkingSlot::Kind::kWorking);
  EXPECT_EQ(opened->working_slot.version, working);
  // With both files present, `working` wins. The pending change is dropped from what the slot was
  // loaded as, yet kept in what was read from disk, so the two records differ by exactly that
  // field.
  EXPECT_EQ(opened->slot_as_loaded, (PositionFiles{working, std::nullopt}));
  EXPECT_EQ(opened->position_as_read, (PositionFiles{working, pending}));
}

TEST(OpenWorkspace, ReopeningKeepsTheClockAndACopyKeepsWhereDiscoveryStarted) {
  ScratchDir dir;
  dir.make_repo();
  dir.mkdir("sub/deeper");
  testing::ScopedCwd in(dir.path() / "sub" / "deeper");
  auto opened = open_current_repo();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_EQ(opened->found_from, fs::path("sub/deeper"));
  opened->now = 42;

  auto copy = reopen_workspace_copy(*opened);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->found_from, fs::path("sub/deeper"));
  EXPECT_EQ(copy->root, opened->root);

  // Changed in memory only and not saved, so the reopen has to discard it.
  opened->working_slot = WorkingSlot::next(codec::ChangeId{});
  ASSERT_TRUE(reopen_workspace(*opened).has_value());
  EXPECT_EQ(opened->now, 42u);
  // Paths a refusal suggests after a reopen are still written from where the user stands.
  EXPECT_EQ(opened->found_from, fs::path("sub/deeper"));
  // What is on disk, not what the old handle held.
  EXPECT_EQ(opened->working_slot.kind, WorkingSlot::Kind::kNone);

  // A failed reopen leaves the handle as it was.
  fs::remove(dir.path() / ".varn" / "identity");
  // With the identity file gone the open can no longer succeed, which makes the reopen fail after
  // the handle has already been in use.
  auto failed = reopen_workspace(*opened);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "error");
  EXPECT_TRUE(failed.error().message.starts_with("damaged varn repo at "))
      << failed.error().message;
  EXPECT_EQ(opened->now, 42u);
}

TEST(OpenWorkspace, VersionManifestNamesAVersionItDoesNotHoldByItsFirstFourBytes) {
  ScratchDir dir;
  dir.make_repo();
  auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  codec::ManifestMap tree;
  tree.emplace("a.txt", codec::ManifestEntry{codec::Oid{}, codec::Visibility::internal()});
  const codec::Oid held = core::add_version_default(opened->engine, {{}, "v", tree}).value();
  EXPECT_EQ(version_manifest(*opened, held).value().entries(), tree);

  codec::Oid absent{};
  // Fills the id with a0, a1, a2, a3 and so on, so every byte differs and the shortened "a0a1a2a3"
  // in the message can only come from the first four bytes in order.
  for (std::size_t i = 0; i < absent.size(); ++i) absent[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto refused = version_manifest(*opened, absent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(refused.error().message,
            "cannot read the tiers of change a0a1a2a3: this position does not hold it");
}

// A store whose key is encrypted, with no passphrase in the environment and no unlock session in
// a configuration directory of the test's own.
class LockedCustody : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_repo("primary");
    ASSERT_TRUE(identity::save_keypair_encrypted(keypair_, dir_.path() / "primary" / ".varn", "pw",
                                                 "me@varn"));
  }
  // Declaration order matters: `config_` builds its value from `dir_.path()`, so `dir_` must be
  // constructed first. Members are destroyed in reverse, which puts the environment overrides away
  // before the directory goes.
  ScratchDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv passphrase_{"VARN_PASSPHRASE", std::nullopt};
  codec::IdentityKeypair keypair_ = codec::IdentityKeypair::generate();
};

TEST_F(LockedCustody, OnlyAnOpenerThatAllowsItGetsAHandleAndThatHandleNeitherSealsNorSettles) {
  const fs::path primary = dir_.path() / "primary";
  const fs::path lane = dir_.path() / "lane";
  // The lane has no key of its own here and points at the primary's store, so both roots meet the
  // same encrypted key.
  ASSERT_TRUE(core::write_lane_pointers(lane / ".varn", primary / ".varn", "L1"));
  // A settle would read this record and refuse the open over it.
  dir_.write("lane/.varn/stale-disk-unverified", std::string("\x0f\x00", 2));

  for (const fs::path& root : {primary, lane}) {
    const auto refused = open_workspace(root, 1000, true, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              identity::custody_locked_message(false, identity::SessionNote::kNoSession));
  }

  const auto opened = open_workspace(lane, 1000, true, true, /*allow_locked=*/true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The handle has no private key but still knows the public one, so the owner can be identified
  // without unlocking. The missing keyring shows that this open created none.
  EXPECT_EQ(opened->keypair, nullptr);
  EXPECT_EQ(opened->own_public_key, keypair_.public_key);
  EXPECT_TRUE(opened->custody_lock.has_value());
  EXPECT_FALSE(core::keyring_exists(opened->layout));
}

// Selector resolution's candidates: live versions only, never the working change, by id prefix.
TEST(WorkspaceOpen, LiveVersionsByPrefix) {
  ScratchDir dir;
  dir.make_repo();
  auto workspace = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  // Builds an id whose first byte sets its hex prefix and whose last byte tells it apart from
  // others with that prefix: id(0xab, 2) reads as ab, then zeros, then 02.
  auto id = [](std::uint8_t first, std::uint8_t last) {
    codec::Oid o{};
    o[0] = first;
    o[31] = last;
    return o;
  };
  codec::ChangeId change{};
  change[0] = 1;
  for (const auto& [version, predecessor] :
       std::vector<std::pair<codec::Oid, std::optional<codec::Oid>>>{
           {id(0xab, 1), std::nullopt},     // rewritten below: superseded
           {id(0xab, 2), id(0xab, 1)},      // live
           {id(0xab, 3), std::nullopt},     // abandoned
           {id(0xac, 4), std::nullopt},     // live, other prefix
           {id(0xab, 5), std::nullopt}}) {  // the working change
    core::ChangeNode node;
    node.version_id = version;
    // Only the first two versions share `change`. Together with the predecessor link, this makes
    // ab..02 a rewrite of ab..01; the other three keep the node's default change id.
    if (version != id(0xab, 3) && version != id(0xac, 4) && version != id(0xab, 5)) {
      node.change_id = change;
    }
    if (predecessor) node.predecessors.push_back(*predecessor);
    workspace->engine.insert_version(std::move(node));
  }
  // The two exclusions come from different places: abandoned ids are saved to the store's files,
  // while the working change is set only on the handle.
  ASSERT_TRUE(core::save_abandoned(workspace->layout, {id(0xab, 3)}).has_value());
  workspace->working_slot = WorkingSlot::working(id(0xab, 5));

  // Of the four ids starting with ab, 01 is superseded, 03 abandoned and 05 the working change,
  // which leaves 02. The empty prefix matches every id and so adds ac..04, giving two.
  EXPECT_EQ(live_versions_by_prefix(*workspace, "ab").value(), std::vector{id(0xab, 2)});
  EXPECT_EQ(live_versions_by_prefix(*workspace, "").value().size(), 2u);
  EXPECT_TRUE(live_versions_by_prefix(*workspace, "ff").value().empty());

  // The file is read again on each query, so damaging it affects a handle that is already open.
  // The unreadable list must surface as an error; treating it as empty would bring abandoned
  // versions back as candidates.
  dir.write(".varn/abandoned", "short");
  EXPECT_FALSE(live_versions_by_prefix(*workspace, "ab").has_value());
}

}  // namespace
}  // namespace varn::work
