/*
 * Opens repositories laid out in scratch directories and checks what the resulting handle holds,
 * or the exact text of the refusal. The cases cover body-deferred positions, parts of the engine
 * withheld from a verb, retired dock pointers, lanes, and the view and peer keys read from the
 * store directory. Opening depends on process-wide state, namely the working directory and the
 * current repo need, so the tests set these just before the open and put them back afterwards.
 */
#include "varn-cli/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include "varn-cli/testing/scratch_dir.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/process_state.hpp"
#include "varn-identity/peers.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Builds the whole expected refusal, so a change of wording in the opener must be made here too.
// The caller supplies the backticks around `asked` and `remote`, because a recorded value is
// quoted in the message and the fallback for an absent one is not.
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

TEST(DeferredBodies, OnlyAnUndeclaredVerbIsRefused) {
  ScratchDir dir;
  dir.make_repo("cache");
  dir.write("cache/.varn/deferred-bodies", "remote = origin\nasked = varn seek\n");
  const fs::path root = dir.path() / "cache";

  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kNothingDeclared).error(),
            deferred_refusal(root.string(), "`varn seek`", "`origin`"));
  // Either declaration lets the open through, and the value returned is the `.varn` directory, not
  // the root that was passed in.
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kReadsNoBodies).value(), root / ".varn");
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kFetchesEachBody).value(), root / ".varn");

  // A record with nothing in it still marks the position.
  dir.write("cache/.varn/deferred-bodies", "");
  // The file's presence alone causes the refusal. With no `asked` or `remote` line to read, both
  // places in the text fall back to the same unquoted words.
  EXPECT_EQ(open_repo_at(root, BodyDeclaration::kNothingDeclared).error(),
            deferred_refusal(root.string(), "an unrecorded value", "an unrecorded value"));

  // Without the record nothing is refused.
  dir.make_repo("plain");
  EXPECT_TRUE(open_repo_at(dir.path() / "plain", BodyDeclaration::kNothingDeclared).has_value());
}

TEST(RepoNeedGuard, ReadingAWithheldPartStopsTheProgram) {
  // EXPECT_DEATH reads its second argument as a regular expression, so the literal parentheses are
  // escaped here and in the next message.
  const std::string graph_message =
      "this verb declared `RepoNeed` without `graph` in `COMMANDS` \\(crates/varn-cli/src/main\\) "
      "and then read history. A withheld graph is not an empty one: add `graph` to the verb's "
      "row \\(#1536\\).";
  const std::string objects_message =
      "this verb declared `RepoNeed` without `objects` in `COMMANDS` "
      "\\(crates/varn-cli/src/main\\) and then read content. A withheld store is not an empty "
      "one: add `objects` to the verb's row \\(#1536\\).";
  // A default handle withholds nothing, so its empty graph and store answer as truly empty. This
  // is the contrast to the withheld handle below, which holds just as little but must stop.
  Workspace all;
  EXPECT_TRUE(repo_heads(all).empty());
  EXPECT_FALSE(all.engine.object_known(codec::Oid{}));

  Workspace none;
  none.engine.set_graph_withheld(true);
  none.engine.objects().set_withheld(true);
  // Counting what the handle holds loads nothing, so any verb may do it.
  EXPECT_TRUE(graph_ids_topo(none).empty());
  // The dying statement runs in a child process, so `none` is still usable here for the next two
  // checks.
  EXPECT_DEATH(repo_heads(none), graph_message);
  EXPECT_DEATH(none.engine.object_known(codec::Oid{}), objects_message);
  // With no explicit, pinned or docked version the choice falls to the first head, which reads the
  // graph. The withheld graph must stop the program before the ordinary refusal for an empty
  // history can be given.
  EXPECT_DEATH(version_or_working(none, std::nullopt), graph_message);
}

TEST(OpenCurrentRepo, RefusesDockPointersAndBrokenLanes) {
  ScratchDir dir;
  dir.make_repo("main");
  const fs::path store = dir.path() / "main" / ".varn";

  // Here `.varn` is a regular file, not a directory, and that is what marks the retired pointer.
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
  // This lane has two faults, a missing store and no lane-id. Expecting the store message fixes
  // the order of the checks.
  dir.write("stray/.varn/store", gone.string() + "\n");
  {
    testing::ScopedCwd in(dir.path() / "stray");
    EXPECT_EQ(open_current_repo().error(), "lane at . points at a missing store " + gone.string());
  }

  // The store now exists, so the same missing lane-id becomes the reported fault.
  dir.write("lane/.varn/store", store.string() + "\n");
  {
    testing::ScopedCwd in(dir.path() / "lane");
    EXPECT_EQ(open_current_repo().error(), "malformed lane at . — no lane-id in its .varn/");
  }
  dir.write("lane/.varn/lane-id", "0123\n");
  {
    testing::ScopedCwd in(dir.path() / "lane");
    const auto opened = open_current_repo();
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The handle's store is the shared one the pointer names, not the lane's own `.varn`. The
    // newline ending the pointer and id files is not part of either value.
    EXPECT_EQ(opened->store_dir, store);
    EXPECT_EQ(opened->lane_id, "0123");
    // A lane without a registry entry does not hold the restricted keys.
    EXPECT_TRUE(opened->engine.hold_narrowed);
  }
}

TEST(RepoNeedGuard, TheHandleIsOpenedWithTheDispatchedRowsParts) {
  ScratchDir dir;
  dir.make_repo();
  testing::ScopedCwd in(dir.path());
  core::set_current_repo_need(0);
  const auto opened = open_current_repo();
  // The need is process-wide, so it is restored before the first assertion: a failing ASSERT_TRUE
  // returns at once and would leave later tests with nothing declared.
  core::set_current_repo_need(core::kNeedGraph | core::kNeedObjects);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->engine.graph_withheld());
  EXPECT_TRUE(opened->engine.objects().withheld());
  // The need is read again at each open, so this second handle gets both parts while the first
  // keeps them withheld.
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
  // An entry whose key cannot be decoded must neither fail the open nor keep bob's key from being
  // installed.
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
  for (const Case& c : cases) {
    // The view is read during the open, so it has to be written before each new handle is made.
    dir.write(".varn/view", c.view);
    auto workspace = open_workspace(dir.path(), 1000, true, true);
    ASSERT_TRUE(workspace.has_value()) << workspace.error();
    for (const auto& [path, in] : c.paths) {
      EXPECT_EQ(core::in_view(workspace->engine, path), in) << c.view << " / " << path;
    }
    // The filter answers true for the key that is not registered and false for bob's.
    EXPECT_FALSE(workspace->engine.key_filter(peer));
    EXPECT_TRUE(workspace->engine.key_filter(stranger));
  }
}

}  // namespace
}  // namespace varn::cli
