/*
 * Drives refit_execute for reopen, split, duplicate and clash plans on a small on-disk repository,
 * and checks the helpers that list a plan's nodes and gate paths. RefitRepo builds the history and
 * most tests repeat it for each row of kRefitSettings; its Seen value is read through a fresh
 * handle, so it shows what was persisted. Later tests make a step fail, or let a second process
 * act in the middle of a refit, and then check which files moved and what undo restores.
 * RefitPersistCounter and RefitFaultAt share one global hook, so only one of them may be alive at
 * a time.
 */
#include "varn-work/refit/refit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using RefitFiles = std::map<std::string, std::string>;

// Where the refit runs: the primary keeping no tip, the primary keeping one, or a lane (which
// always keeps one).
enum class RefitPlace { kPrimaryNoTip, kPrimaryTip, kLane };

struct RefitSetting {
  const char* name;
  bool keyed;
  RefitPlace place;
};

// Each place appears once without and once with a keypair; a further place needs two rows. The
// name is what a failing test prints through SCOPED_TRACE.
const std::vector<RefitSetting> kRefitSettings = {
    {"keyless primary without a tip", false, RefitPlace::kPrimaryNoTip},
    {"keyed primary without a tip", true, RefitPlace::kPrimaryNoTip},
    {"keyless primary with a tip", false, RefitPlace::kPrimaryTip},
    {"keyed primary with a tip", true, RefitPlace::kPrimaryTip},
    {"keyless lane", false, RefitPlace::kLane},
    {"keyed lane", true, RefitPlace::kLane},
};

// Counts the persists of one refit without changing what it does.
struct RefitPersistCounter {
  std::size_t persists = 0;
  // The hook holds this object's address, so the counter must stay where it was built for as long
  // as the hook is installed.
  RefitPersistCounter() {
    set_refit_fault_hook_for_testing(
        [this](RefitStep step, std::size_t) -> std::optional<CliError> {
          if (step == RefitStep::kPersist) ++persists;
          // Returning no error lets the step go ahead, so counting leaves the refit unchanged.
          return std::nullopt;
        });
  }
  // Clears the hook rather than putting an earlier one back; a leftover hook would write to a
  // destroyed counter in the next test.
  ~RefitPersistCounter() { set_refit_fault_hook_for_testing({}); }
};

// A real repository on disk: a root R (a.txt, b.txt) and its child T (a.txt changed), both
// finalized (signed when keyed) and persisted, opened afresh like a verb would.
struct RefitRepo {
  testing::ScratchDir dir;
  RefitSetting setting;
  // The directory the position is opened from: the scratch directory itself, or its lane
  // subdirectory for a lane.
  fs::path root;
  Workspace ws;
  Oid r{};
  Oid t{};

  explicit RefitRepo(RefitSetting s) : setting(s) {
    dir.make_repo();
    dir.write(".varn/identity", "me");
    root = dir.path();
    // The keypair must be on disk before open(), so that the handle that finalizes R and T can
    // already sign.
    if (setting.keyed) {
      const auto keypair = codec::IdentityKeypair::generate();
      EXPECT_TRUE(identity::save_keypair_plain(keypair, dir.path() / ".varn", "me@varn"));
    }
    // A lane is laid out by hand: its store file points to the primary's .varn, and the primary's
    // lanes entry points back to the lane directory. Changing root sends each later open, write
    // and read to the lane.
    if (setting.place == RefitPlace::kLane) {
      dir.write("lane/.varn/store", (dir.path() / ".varn").string() + "\n");
      dir.write("lane/.varn/lane-id", "lane-1\n");
      dir.write("lane/.varn/keyring", testing::ScratchDir::kEmptyRecord);
      dir.write(".varn/lanes/lane-1/path", (dir.path() / "lane").string());
      root = dir.path() / "lane";
    }
    open();
    r = finalize({{"a.txt", "a0\n"}, {"b.txt", "b0\n"}}, {}, "root");
    t = finalize({{"a.txt", "a1\n"}, {"b.txt", "b0\n"}}, {r}, "tip change");
    // The tip can only be set once T exists. A primary without a tip skips this and follows its
    // heads.
    if (setting.place != RefitPlace::kPrimaryNoTip) {
      EXPECT_TRUE(set_tip(ws, t));
    }
    // The disk has to match T. Any difference would count as an unrecorded edit and get in the way
    // of the refits that move the tree.
    write_disk({{"a.txt", "a1\n"}, {"b.txt", "b0\n"}});
    // As the verbs that made this history would have: an operation `undo` can return to.
    record_workspace_op(ws, "new", "the history so far", false);
    open();
  }

  // A failed ASSERT returns from this function alone, and the caller goes on with the old handle.
  // After a successful call, references into the previous ws no longer hold.
  void open() {
    auto opened = open_workspace(root, 1000, true, true);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ws = std::move(*opened);
  }

  // Seals each text, builds the tree from the resulting addresses, then adds, signs and persists
  // the version. Persisting on each call means the history is on disk when the constructor reopens
  // the repository.
  Oid finalize(const RefitFiles& files, std::vector<Oid> parents, std::string message) {
    codec::ManifestMap tree;
    for (const auto& [path, text] : files) {
      const Oid address =
          core::seal_and_store(ws.engine, codec::as_bytes(text), codec::Visibility::internal())
              .value();
      tree.emplace(path, codec::ManifestEntry{address, codec::Visibility::internal()});
    }
    // Minted with or without a key, so R and T have a change id in each setting, which short_of
    // and the reopen plans depend on.
    std::optional<codec::ChangeId> change = codec::mint_change_id();
    const Oid id =
        core::add_version(ws.engine, {std::move(parents), std::move(message), tree}, change, {}, {})
            .value();
    EXPECT_TRUE(sign_change_record(ws, id));
    EXPECT_TRUE(persist_position(ws));
    return id;
  }

  // Overwrites the listed files and leaves all others alone. A test can therefore edit b.txt by
  // itself, but cannot delete a file this way.
  void write_disk(const RefitFiles& files) const {
    for (const auto& [path, text] : files) {
      std::ofstream(root / path, std::ios::binary | std::ios::trunc) << text;
    }
  }

  // The working tree captured as the working change.
  Oid capture(const RefitFiles& files) {
    write_disk(files);
    auto captured = snapshot_before_refit(ws, "refit", kWorkingChangeText, {});
    EXPECT_TRUE(captured.has_value()) << captured.error().message;
    // The reopen makes ws show the captured state as the next command would find it; the returned
    // id is read from that new handle.
    open();
    return ws.working_slot.version;
  }

  bool keeps_tip() const { return setting.place != RefitPlace::kPrimaryNoTip; }
  fs::path position_dir() const { return root / ".varn"; }

  // Every file under both `.varn/` directories, by path.
  std::map<std::string, std::string> state_files() const {
    std::map<std::string, std::string> files;
    // For a primary both paths are the same directory, so the second pass only rewrites the same
    // keys. For a lane they differ, and both the shared store and the lane's own files are
    // covered.
    for (const fs::path& top : {dir.path() / ".varn", root / ".varn"}) {
      for (const auto& item : fs::recursive_directory_iterator(top)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        files[item.path().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return files;
  }

  // The working tree's files outside `.varn/`.
  RefitFiles disk() const {
    RefitFiles files;
    for (const auto& item : fs::directory_iterator(root)) {
      // The listing does not descend, and directories are skipped, which leaves out .varn and, in
      // the primary, a lane subdirectory.
      if (!item.is_regular_file()) continue;
      std::ifstream in(item.path(), std::ios::binary);
      files[item.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  std::vector<core::OpRecord> ops() const { return core::load_op_log(ws.layout).value(); }

  // What a fresh handle on the position reads.
  struct Seen {
    // Kept sorted, because the defaulted comparison below would otherwise depend on the order in
    // which the engine lists heads.
    std::vector<Oid> heads;
    std::optional<Oid> tip;
    PositionFiles slot;
    bool operator==(const Seen&) const = default;
  };
  Seen seen() const {
    // Opens the position again instead of using ws, so a change that exists only in the memory of
    // the running handle does not show up.
    auto fresh = open_workspace(root, 1000, true, true);
    EXPECT_TRUE(fresh.has_value());
    std::vector<Oid> heads = fresh->engine.graph_heads();
    std::sort(heads.begin(), heads.end());
    return Seen{heads, core::load_tip(fresh->layout), read_position(fresh->layout)};
  }
  static std::vector<Oid> sorted(std::vector<Oid> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Reads from ws, not from a fresh handle: after a refit this is the graph that the refit itself
  // worked on.
  codec::ManifestMap manifest(const Oid& id) const { return ws.engine.graph_manifest_or_empty(id); }
  // The first four bytes of the change id written as letters. The version must have a change id,
  // or value() fails.
  std::string short_of(const Oid& id) const {
    return codec::letters_encode(std::span(ws.engine.graph_change_id(id).value().data(), 4));
  }
};

// --- one row per kind, in every setting ---------------------------------------------------------

TEST(RefitExecute, ReopenMakesAnUnsignedCopyTheWorkingChangeAndMovesTheKeptTip) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const RefitFiles disk = repo.disk();
    const std::size_t ops_before = repo.ops().size();
    // Passed to the plan as the name the change was asked for by; it comes back word for word in
    // the operation's description.
    const std::string short_form = repo.short_of(repo.t);
    const codec::ChangeId change = *repo.ws.engine.graph_change_id(repo.t);

    RefitPersistCounter counter;
    auto outcome = refit_execute(repo.ws, ReopenPlan{short_form, {repo.r}, change, repo.t}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& reopen = std::get<ReopenOutcome>(*outcome);
    EXPECT_EQ(reopen.version, repo.t);
    EXPECT_EQ(reopen.change, change);
    EXPECT_EQ(counter.persists, 1u);

    const RefitRepo::Seen seen = repo.seen();
    // The outcome names the version that was reopened, so the id of the new copy is taken from the
    // persisted working slot.
    ASSERT_TRUE(seen.slot.working.has_value());
    const Oid amended = *seen.slot.working;
    const core::Engine& engine = repo.ws.engine;
    // The copy has T's change id, parent and tree. What sets it apart is T as its predecessor and
    // the absence of a signature.
    EXPECT_EQ(engine.graph_predecessors(amended), std::vector<Oid>{repo.t});
    EXPECT_EQ(engine.graph_change_id(amended), change);
    EXPECT_EQ(engine.graph_parents(amended), std::vector<Oid>{repo.r});
    EXPECT_EQ(repo.manifest(amended), repo.manifest(repo.t));
    EXPECT_FALSE(engine.graph_signature(amended).has_value());
    // Both T and its copy are children of R, so neither hides the other and both are heads.
    EXPECT_EQ(seen.heads, RefitRepo::sorted({repo.t, amended}));
    // Even a primary that followed its heads keeps the parent as its tip from here on.
    EXPECT_EQ(seen.tip, std::optional(repo.r));
    EXPECT_EQ(repo.disk(), disk);
    const auto ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().kind, "edit");
    EXPECT_EQ(ops.back().description,
              "edit change " + short_form + " (reopen " + oid_hex8(repo.t) + " for amend)");
  }
}

TEST(RefitExecute, ReopeningARootVersionClearsAKeptTip) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const codec::ChangeId change = *repo.ws.engine.graph_change_id(repo.r);
    // R has no parents, so no version is left that could serve as the tip.
    auto outcome =
        refit_execute(repo.ws, ReopenPlan{repo.short_of(repo.r), {}, change, repo.r}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(repo.seen().tip, std::nullopt);
    // The file itself has to go; one left behind empty would not pass.
    EXPECT_FALSE(fs::exists(repo.position_dir() / "tip"));
  }
}

// The working copy shows T; reopening R (a line the disk does not show) brings R's files onto
// the disk, since the next finalize records what the disk holds as the amendment. Edits no change
// records stop it before anything is minted.
TEST(RefitExecute, ReopeningAVersionTheDiskDoesNotShowMovesTheTreeUnlessEditsWouldBeLost) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const codec::ChangeId change = *repo.ws.engine.graph_change_id(repo.r);
    const ReopenPlan plan{repo.short_of(repo.r), {}, change, repo.r};

    // T has b0 in b.txt, so "mine" is an edit recorded nowhere and would be lost if R's files were
    // written over it.
    repo.write_disk({{"b.txt", "mine\n"}});
    const auto state = repo.state_files();
    const std::size_t ops_before = repo.ops().size();
    auto refused = refit_execute(repo.ws, plan, {});
    ASSERT_FALSE(refused.has_value());
    // Only b.txt is named. a.txt also differs from R on disk, but its text a1 is recorded in T, so
    // replacing it loses nothing.
    EXPECT_EQ(refused.error().message, move_refusal_text(std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(repo.state_files(), state);
    EXPECT_EQ(repo.ops().size(), ops_before);
    EXPECT_EQ(repo.disk(), (RefitFiles{{"a.txt", "a1\n"}, {"b.txt", "mine\n"}}));

    // Putting b0 back makes the disk equal to T again, and the very same plan now goes through.
    repo.write_disk({{"b.txt", "b0\n"}});
    repo.open();
    auto outcome = refit_execute(repo.ws, plan, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // a.txt goes back from a1 to R's a0, while b.txt is the same in both versions.
    EXPECT_EQ(repo.disk(), (RefitFiles{{"a.txt", "a0\n"}, {"b.txt", "b0\n"}}));
    ASSERT_EQ(repo.ops().size(), ops_before + 1);
    EXPECT_EQ(repo.ops().back().kind, "edit");
  }
}

TEST(RefitExecute, SplitSignsTheLowerChangeOnceAndKeepsTheRestAsTheWorkingChange) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const Oid w = repo.capture({{"a.txt", "a2\n"}, {"b.txt", "b0\n"}, {"c.txt", "c\n"}});
    const RefitFiles disk = repo.disk();
    const codec::ManifestMap working = repo.manifest(w);
    // The lower change is T's tree plus the chosen path, so the edit of a.txt to a2 is left for
    // the upper part. The entry for c.txt is taken over from the working version, with the same
    // address.
    codec::ManifestMap lower = repo.manifest(repo.t);
    lower.insert_or_assign("c.txt", working.at("c.txt"));
    const auto w_change = repo.ws.engine.graph_change_id(w);
    const std::size_t ops_before = repo.ops().size();

    RefitPersistCounter counter;
    auto outcome = refit_execute(
        repo.ws, SplitPlan{{repo.t}, "lower", "(working change)", {"c.txt"}, w, lower, working},
        {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& split = std::get<SplitOutcome>(*outcome);
    EXPECT_EQ(counter.persists, 1u);
    EXPECT_EQ(split.paths, std::vector<std::string>{"c.txt"});

    const core::Engine& engine = repo.ws.engine;
    EXPECT_EQ(split.lower_change, w_change) << "the lower change keeps the working handle";
    // The lower part continues the split version: it keeps its change id and names it as
    // predecessor. The rest is a new change without a predecessor, as checked below.
    EXPECT_EQ(engine.graph_predecessors(split.lower), std::vector<Oid>{w});
    EXPECT_EQ(engine.graph_parents(split.lower), std::vector<Oid>{repo.t});
    EXPECT_EQ(engine.graph_description(split.lower), "lower");
    EXPECT_EQ(repo.manifest(split.lower), lower);
    EXPECT_EQ(engine.graph_signature(split.lower).has_value(), setting.keyed);
    EXPECT_EQ(engine.graph_parents(split.working), std::vector<Oid>{split.lower});
    // The upper part stores the complete working tree, not just the remaining paths. Its parent
    // now has c.txt, so what it changes comes down to a.txt.
    EXPECT_EQ(repo.manifest(split.working), working);
    EXPECT_FALSE(engine.graph_signature(split.working).has_value());
    EXPECT_TRUE(engine.graph_predecessors(split.working).empty());
    EXPECT_EQ(split.working_change, engine.graph_change_id(split.working));
    // Only with a key is the rest required to have a change id different from the one that went to
    // the lower part.
    if (setting.keyed) {
      EXPECT_NE(split.working_change, w_change);
    }

    const RefitRepo::Seen seen = repo.seen();
    EXPECT_EQ(seen.heads, std::vector<Oid>{split.working}) << "the split version is dropped";
    EXPECT_EQ(seen.slot.working, split.working);
    // A kept tip moves up from T to the lower change, which is now the parent of the working
    // version. The files on disk are the same before and after.
    EXPECT_EQ(seen.tip, repo.keeps_tip() ? std::optional(split.lower) : std::nullopt);
    EXPECT_EQ(repo.disk(), disk);
    const auto ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().kind, "split");
    EXPECT_EQ(ops.back().description,
              "split 1 path(s) out of " + oid_hex8(w) + " into " + oid_hex8(split.lower));
  }
}

TEST(RefitExecute, DuplicateMintsAnIndependentCopyAndRefusesAnExactReproduction) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const RefitRepo::Seen before = repo.seen();
    const auto state_before = repo.state_files();

    // Onto its own parent, the copy would be the source itself.
    auto again = refit_execute(
        repo.ws, DuplicatePlan{{repo.r}, "tip change", repo.t, repo.manifest(repo.t), false}, {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message,
              "duplicating " + oid_hex8(repo.t) +
                  " at this parent would reproduce it exactly — a varn version id is "
                  "content-addressed, so an identical tree at the same parent is the same change. "
                  "Give a different `--after` insertion point.");
    EXPECT_EQ(again.error().code, "error");
    EXPECT_EQ(repo.state_files(), state_before);

    // The second attempt starts from a fresh handle, so nothing of the refused one is carried over
    // in memory.
    repo.open();
    const std::size_t ops_before = repo.ops().size();
    RefitPersistCounter counter;
    auto outcome = refit_execute(
        repo.ws, DuplicatePlan{{}, "tip change", repo.t, repo.manifest(repo.t), false}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& copy = std::get<DuplicateOutcome>(*outcome);
    EXPECT_EQ(counter.persists, 1u);
    EXPECT_EQ(copy.parent, std::nullopt);
    EXPECT_EQ(copy.source, repo.t);
    const core::Engine& engine = repo.ws.engine;
    EXPECT_TRUE(engine.graph_predecessors(copy.copy).empty());
    EXPECT_EQ(engine.graph_change_id(copy.copy), copy.change);
    // A copy is a change in its own right: it has no predecessor and does not share the source's
    // change id.
    EXPECT_NE(copy.change, engine.graph_change_id(repo.t));
    EXPECT_EQ(engine.graph_signature(copy.copy).has_value(), setting.keyed);

    const RefitRepo::Seen seen = repo.seen();
    std::vector<Oid> heads = before.heads;
    // The copy only adds a head. Tip and working slot stay as they were, because duplicating does
    // not move the position.
    heads.push_back(copy.copy);
    EXPECT_EQ(seen.heads, RefitRepo::sorted(heads));
    EXPECT_EQ(seen.tip, before.tip);
    EXPECT_EQ(seen.slot, before.slot);
    const auto ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().kind, "duplicate");
    EXPECT_EQ(ops.back().description,
              "duplicate " + oid_hex8(repo.t) + " as " + oid_hex8(copy.copy));
  }
}

TEST(RefitExecute, ClashKindsStoreTheirConflictsAndMintNothing) {
  struct Clash {
    const char* name;
    std::string kind;
    std::string detail;  // with {t} for T's short id
  };
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    for (int kind = 0; kind < 3; ++kind) {
      // Each kind gets a new repository, since storing conflicts changes the position.
      RefitRepo repo(setting);
      const RefitRepo::Seen before = repo.seen();
      const RefitFiles disk = repo.disk();
      const auto graph_before = repo.ws.engine.graph_ids_topo();
      // Ids made up for the test. They name no stored text, which is enough here because the
      // conflicts are written and read back as addresses alone.
      Oid x{};
      x[0] = 0x11;
      Oid y{};
      y[0] = 0x22;
      // z.txt is given first and one of its three sides is empty. The outcome must still list
      // a.txt first, and the record must come back with the empty side intact.
      const ClashConflicts conflicts = {{"z.txt", core::ConflictRecord{std::nullopt, x, y}},
                                        {"a.txt", core::ConflictRecord{x, y, x}}};
      RefitPlan plan;
      std::string word;
      std::string detail;
      if (kind == 0) {
        plan = SquashClashPlan{repo.t, conflicts};
        word = "squash";
        detail = "squash into " + oid_hex8(repo.t) + " stopped on 2 conflict(s)";
      } else if (kind == 1) {
        plan = ReorderClashPlan{repo.t, repo.r, conflicts};
        // A stopped reorder is logged under the same kind as a stopped move; only the description
        // tells the two apart.
        word = "move";
        detail = "reorder " + oid_hex8(repo.t) + " before " + oid_hex8(repo.r) +
                 " stopped on 2 conflict(s)";
      } else {
        plan = MoveClashPlan{repo.r, conflicts};
        word = "move";
        detail = "move onto " + oid_hex8(repo.r) + " stopped on 2 conflict(s)";
      }
      SCOPED_TRACE(detail);
      RefitPersistCounter counter;
      auto outcome = refit_execute(repo.ws, std::move(plan), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(counter.persists, 1u);
      const std::vector<std::string> paths = {"a.txt", "z.txt"};
      if (kind == 0) {
        const auto& squash = std::get<SquashOutcome>(*outcome);
        EXPECT_EQ(squash.conflicts, paths);
        EXPECT_TRUE(squash.reanchored.empty());
        EXPECT_EQ(squash.target, std::nullopt);
      } else if (kind == 1) {
        const auto& reorder = std::get<ReorderOutcome>(*outcome);
        EXPECT_EQ(reorder.conflicts, paths);
        EXPECT_TRUE(reorder.reanchored.empty());
        EXPECT_EQ(reorder.moved, std::nullopt);
        EXPECT_EQ(reorder.before, std::nullopt);
      } else {
        const auto& move = std::get<MoveOutcome>(*outcome);
        EXPECT_EQ(move.conflicts, paths);
        EXPECT_EQ(move.onto, repo.r);
        EXPECT_EQ(move.moved, std::nullopt);
      }
      // Checked on the handle that ran the refit, so not even an unpersisted version may have been
      // added to its graph.
      EXPECT_EQ(repo.ws.engine.graph_ids_topo(), graph_before);
      EXPECT_EQ(repo.seen(), before);
      // Seen does not include the conflicts, so they are loaded separately; everything that Seen
      // does hold had to stay equal.
      EXPECT_EQ(core::load_conflicts(repo.ws.layout).value(), conflicts);
      EXPECT_EQ(repo.disk(), disk);
      EXPECT_EQ(repo.ops().back().kind, word);
      EXPECT_EQ(repo.ops().back().description, detail);
    }
  }
}

TEST(RefitExecute, NothingIsBuiltOnTheUnsignedWorkingVersion) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const Oid w = repo.capture({{"a.txt", "a2\n"}, {"b.txt", "b0\n"}});
    const auto state_before = repo.state_files();
    const std::string tail =
        ": " + oid_hex8(w) + " is the working change, and nothing may be built on an unsigned " +
        "draft — a signed change parented there would name a version no push or bundle " +
        "carries. Finalize it first (`varn new -m \"<subject>\"`)";

    auto copy = refit_execute(
        repo.ws, DuplicatePlan{{w}, "tip change", repo.t, repo.manifest(repo.t), false}, {});
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error().message,
              "refusing to record a copy of " + oid_hex8(repo.t) + " on " + oid_hex8(w) + tail);
    EXPECT_EQ(copy.error().code, "error");

    MovePlan move;
    // The node still lists R as its parent, but the first node of a move is placed on move.onto.
    // That is why the refusal names w.
    move.nodes = {MoveNode{{repo.r}, "tip change", repo.t, repo.manifest(repo.t), false}};
    move.source = repo.t;
    move.onto = w;
    auto moved = refit_execute(repo.ws, std::move(move), {});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message,
              "refusing to record " + oid_hex8(repo.t) + " on " + oid_hex8(w) + tail);
    // Compared once after both refusals, so neither of them may have touched a state file.
    EXPECT_EQ(repo.state_files(), state_before);
  }
}

TEST(RefitNodes, NodeListAndGateMapByKind) {
  Oid a{};
  a[0] = 1;
  Oid b{};
  b[0] = 2;
  Oid c{};
  c[0] = 3;
  const codec::ManifestEntry entry{a, codec::Visibility::internal()};
  using Kind = RefitNode::Kind;

  AbsorbPlan absorb;
  absorb.chain = {a, b, c};
  absorb.start = 2;
  // Index 2 is the last in the chain, so nothing lies below c to be its parent. Index 1 is not
  // listed either, because check_working_parent does not need it here.
  EXPECT_EQ(refit_nodes(absorb), (std::vector<RefitNode>{{Kind::kRewrite, c, {}}}))
      << "the deepest index at the chain's end has no parent";
  absorb.start = 1;
  EXPECT_EQ(refit_nodes(absorb), (std::vector<RefitNode>{{Kind::kRewrite, b, {c}}}));

  MovePlan move;
  // The first node's own parent c is replaced by onto, which is b; the second node keeps {a, c} as
  // given.
  move.nodes = {MoveNode{{c}, "", a, {}, false}, MoveNode{{a, c}, "", b, {}, true}};
  move.source = a;
  move.onto = b;
  EXPECT_EQ(refit_nodes(move),
            (std::vector<RefitNode>{{Kind::kRewrite, a, {b}}, {Kind::kRewrite, b, {a, c}}}));
  EXPECT_EQ(refit_nodes(DuplicatePlan{{c}, "", a, {}, false}),
            (std::vector<RefitNode>{{Kind::kCopy, a, {c}}}));
  // Clash and stay plans create no version. Their node list is empty, and the check passes
  // whatever the working version is.
  for (const RefitPlan& empty : {RefitPlan{SquashClashPlan{}}, RefitPlan{AbsorbStayPlan{}},
                                 RefitPlan{ReorderClashPlan{}}, RefitPlan{MoveClashPlan{}}}) {
    EXPECT_TRUE(refit_nodes(empty).empty());
    EXPECT_EQ(check_working_parent(refit_nodes(empty), a), std::nullopt);
  }
  // Without a working version there is nothing that must not be built on.
  EXPECT_EQ(check_working_parent(refit_nodes(move), std::nullopt), std::nullopt);
  // With c as the working version the refusal names b, the second node. The first node had c as
  // its listed parent too, but was already placed on onto, so it does not count.
  const auto refused = check_working_parent(refit_nodes(move), c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->first, oid_hex8(b));
  EXPECT_EQ(refused->second, oid_hex8(c));

  // A squash whose working change only deletes gates an empty map, not none.
  SquashPlan squash;
  // An entry without a value is a deletion and brings no text for the gate. The result is still a
  // map, though an empty one, which differs from the nullopt of plans that skip the gate.
  squash.delta = {{"gone", std::nullopt}};
  EXPECT_EQ(plan_gate_paths(squash), codec::ManifestMap{});
  squash.delta = {{"gone", std::nullopt}, {"kept", entry}};
  EXPECT_EQ(plan_gate_paths(squash), (codec::ManifestMap{{"kept", entry}}));
  // The last field of the plan decides: false keeps the copied tree away from the gate, true hands
  // over all of it.
  EXPECT_EQ(plan_gate_paths(DuplicatePlan{{}, "", a, {{"p", entry}}, false}), std::nullopt);
  EXPECT_EQ(plan_gate_paths(DuplicatePlan{{}, "", a, {{"p", entry}}, true}),
            (codec::ManifestMap{{"p", entry}}));
  EXPECT_EQ(plan_gate_paths(ReopenPlan{}), std::nullopt);
}

// --- fault injection ----------------------------------------------------------------------------

// Fails the step's index-th call; counts persists.
struct RefitFaultAt {
  // The step to act on and which of its calls to pick, counted from zero; all other calls pass
  // through.
  RefitStep step;
  std::size_t index;
  std::function<void()> act;  // instead of failing: run this (a second process) and go on
  RefitFaultAt(RefitStep s, std::size_t i, std::function<void()> a = {})
      : step(s), index(i), act(std::move(a)) {
    // As in the counter above, the lambda refers to this object, so it must not move while the
    // hook is installed.
    set_refit_fault_hook_for_testing(
        [this](RefitStep at, std::size_t k) -> std::optional<CliError> {
          if (at != step || k != index) return std::nullopt;
          if (act) {
            // Runs inside refit_execute at the chosen step, and the refit then continues as if
            // nothing had happened. That is how a second process is made to act at an exact point.
            act();
            return std::nullopt;
          }
          return cli_error("injected failure");
        });
  }
  ~RefitFaultAt() { set_refit_fault_hook_for_testing({}); }
};

// The ready-made split used by the fault tests: c.txt goes to the lower change, a.txt stays above.
// The repository must be built first, as the plan is made from its captured version.
struct RefitSplitFixture {
  RefitRepo repo;
  Oid w;
  SplitPlan plan;
  explicit RefitSplitFixture(RefitSetting setting) : repo(setting) {
    w = repo.capture({{"a.txt", "a2\n"}, {"b.txt", "b0\n"}, {"c.txt", "c\n"}});
    codec::ManifestMap lower = repo.manifest(repo.t);
    lower.insert_or_assign("c.txt", repo.manifest(w).at("c.txt"));
    plan = SplitPlan{{repo.t}, "lower", "(working change)", {"c.txt"}, w, lower, repo.manifest(w)};
  }
};

TEST(RefitFaults, AFailureBeforeThePersistLeavesEveryStateFileAsItWas) {
  const std::vector<std::pair<const char*, RefitStep>> steps = {
      {"the lower change's mint", RefitStep::kRewriteVersion},
      {"the gate", RefitStep::kGate},
      {"the persist", RefitStep::kPersist},
  };
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    for (const auto& [name, step] : steps) {
      // A split creates two versions, the lower one and the rest. Index 1 fails after the first
      // has been made in memory, and even that one must not show on disk.
      for (std::size_t index = 0; index < (step == RefitStep::kRewriteVersion ? 2u : 1u); ++index) {
        SCOPED_TRACE(std::string(name) + " #" + std::to_string(index));
        // Set up anew for each fault, with the state recorded before the hook is installed, so
        // each comparison starts from an untouched repository.
        RefitSplitFixture f(setting);
        const auto state = f.repo.state_files();
        const RefitRepo::Seen seen = f.repo.seen();
        RefitFaultAt fault(step, index);
        auto outcome = refit_execute(f.repo.ws, f.plan, {});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, "injected failure");
        EXPECT_EQ(f.repo.state_files(), state);
        EXPECT_EQ(f.repo.seen(), seen);
      }
    }
  }
}

TEST(RefitFaults, APersistLostToASecondProcessLeavesViewTipAndOpsToThatProcess) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitSplitFixture f(setting);
    // Filled in by the callback and empty until then; the later has_value() check proves that the
    // other process really ran. Both are declared before the fault, so they outlive the callback
    // that refers to them.
    std::optional<RefitRepo::Seen> after_other;
    std::optional<std::vector<core::OpRecord>> ops_after_other;
    // The other process records a change of its own on the same position meanwhile.
    RefitFaultAt fault(RefitStep::kPersist, 0, [&] {
      auto other = open_workspace(f.repo.root, 1000, true, true);
      ASSERT_TRUE(other.has_value());
      // The other process moves the tip to R, drops w and empties the slot, so the split's source
      // is no longer there when the refit wants to save.
      ASSERT_TRUE(core::save_tip(other->layout, f.repo.r));
      other->engine.remove_head(f.w);
      other->working_slot = WorkingSlot::none();
      ASSERT_TRUE(persist_position(*other));
      record_workspace_op(*other, "other", "the other process", false);
      after_other = f.repo.seen();
      ops_after_other = f.repo.ops();
    });
    const auto heads_file = [&] {
      std::ifstream in(f.repo.position_dir() / "heads", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto outcome = refit_execute(f.repo.ws, f.plan, {});
    ASSERT_FALSE(outcome.has_value());
    // Only the start of the message is compared; what follows the opening parenthesis is left
    // open.
    EXPECT_TRUE(outcome.error().message.starts_with(
        "another varn command moved this position while this one ran ("))
        << outcome.error().message;
    ASSERT_TRUE(after_other.has_value());
    // The position must be just what the other process left: no split versions among the heads, no
    // moved tip and, below, no further operation.
    EXPECT_EQ(f.repo.seen(), *after_other);
    EXPECT_EQ(f.repo.ops(), *ops_after_other);
    EXPECT_FALSE(heads_file().empty());
  }
}

TEST(RefitFaults, AfterThePersistTheOperationIsRecordedAndUndoWalksItBack) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    for (const RefitStep step : {RefitStep::kTipWrite, RefitStep::kOpLogWrite}) {
      RefitSplitFixture f(setting);
      const RefitRepo::Seen before = f.repo.seen();
      const std::size_t ops_before = f.repo.ops().size();
      const RefitFiles disk = f.repo.disk();
      // The lambda limits the fault to this one call. The hook is cleared when it returns, before
      // the position is read and undo runs.
      auto outcome = [&] {
        RefitFaultAt fault(step, 0);
        return refit_execute(f.repo.ws, f.plan, {});
      }();
      const RefitRepo::Seen after = f.repo.seen();
      ASSERT_EQ(after.slot.working.has_value(), true);
      const Oid rest = *after.slot.working;
      // A failed call returns no ids, so the lower change is found as the parent of the persisted
      // working version.
      const Oid lower = f.repo.ws.engine.graph_parents(rest).at(0);
      EXPECT_EQ(f.repo.ws.engine.graph_predecessors(lower), std::vector<Oid>{f.w});
      if (step == RefitStep::kOpLogWrite) {
        // A log that cannot be written never fails the refit, and says nothing.
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(f.repo.ops().size(), ops_before);
        // No operation was recorded for this split, so there is nothing of it for undo to walk
        // back.
        continue;
      }
      // The tip did not follow: the failure is reported, after the operation was recorded.
      if (f.repo.keeps_tip()) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, "injected failure");
        EXPECT_EQ(after.tip, before.tip);
      } else {
        ASSERT_TRUE(outcome.has_value()) << "a position keeping no tip writes none";
      }
      ASSERT_EQ(f.repo.ops().size(), ops_before + 1);
      EXPECT_EQ(f.repo.ops().back().kind, "split");

      f.repo.open();
      auto undone = apply_op_restore(f.repo.ws, OpRestoreMode::kUndo, 0, false);
      ASSERT_TRUE(undone.has_value()) << undone.error().message;
      // A single undo brings back the old heads, slot and tip, with w as the working version
      // again, whether or not the refit had reported an error.
      EXPECT_EQ(f.repo.seen(), before);
      EXPECT_EQ(f.repo.disk(), disk);
    }
  }
}

// --- the snapshot before a rewrite verb plans
// -----------------------------------------------------

TEST(RefitSnapshot, RecordedEditsBecomeTheirOwnOperationAndTheWayBackKeepsThem) {
  for (const RefitSetting& setting : kRefitSettings) {
    SCOPED_TRACE(setting.name);
    RefitRepo repo(setting);
    const std::size_t ops_before = repo.ops().size();

    // Nothing to record: no operation, the way back is the last one.
    auto clean = snapshot_before_refit(repo.ws, "split", kWorkingChangeText, {});
    ASSERT_TRUE(clean.has_value()) << clean.error().message;
    EXPECT_FALSE(clean->recorded);
    EXPECT_EQ(repo.ops().size(), ops_before);
    // The number to return to is the last operation's, or 0 when the log is empty.
    EXPECT_EQ(clean->return_to_op, repo.ops().empty() ? 0u : repo.ops().back().number);

    // a.txt is changed and c.txt is new, both only on disk, so the next snapshot has something to
    // record.
    repo.write_disk({{"a.txt", "edited\n"}, {"b.txt", "b0\n"}, {"c.txt", "new\n"}});
    auto start = snapshot_before_refit(repo.ws, "split", kWorkingChangeText, {});
    ASSERT_TRUE(start.has_value()) << start.error().message;
    EXPECT_TRUE(start->recorded);
    ASSERT_TRUE(start->working.has_value());
    const auto ops = repo.ops();
    ASSERT_EQ(ops.size(), ops_before + 1);
    EXPECT_EQ(ops.back().kind, "snapshot");
    EXPECT_EQ(ops.back().description, "snapshot working tree before split");
    EXPECT_EQ(start->return_to_op, ops.back().number);
    // Taken between the snapshot and the split: this is the state the undo below has to reach.
    const RefitRepo::Seen holding_edits = repo.seen();
    const RefitFiles disk = repo.disk();

    // The edit, then `undo`: back to the working change that holds the edits, nothing lost.
    codec::ManifestMap lower = repo.manifest(repo.t);
    lower.insert_or_assign("c.txt", repo.manifest(*start->working).at("c.txt"));
    auto split = refit_execute(repo.ws,
                               SplitPlan{{repo.t},
                                         "lower",
                                         "(working change)",
                                         {"c.txt"},
                                         *start->working,
                                         lower,
                                         repo.manifest(*start->working)},
                               {});
    ASSERT_TRUE(split.has_value()) << split.error().message;
    repo.open();
    // The snapshot is an operation of its own, so undo takes back the split and stops there. Had
    // both been one operation, the way back would have led to a position without the edits.
    auto undone = apply_op_restore(repo.ws, OpRestoreMode::kUndo, 0, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().message;
    EXPECT_EQ(repo.seen(), holding_edits);
    EXPECT_EQ(repo.disk(), disk);
  }
}

}  // namespace
}  // namespace varn::work
