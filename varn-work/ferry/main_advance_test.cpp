/*
 * Checks the refusal text and the `main` update against real git repositories on disk and a sealed
 * repository. Most tests build an `AdvanceBed`, set the handle's tip to pick the settled version,
 * place `main`, and then compare refs, marks and notes. Texts are compared in full, so a change of
 * wording in the code under test must be repeated here.
 */
#include "varn-work/ferry/main_advance.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::MirrorGitRepo;

// A repository with a line a → b and a side version over a; git holds commits ca → cb and a
// sibling cside, the marks map each version to its commit, and `main` names ca.
struct AdvanceBed {
  testing::SealedRepo repo;
  MirrorGitRepo git;
  GitMirror mirror;
  // The heads are b and side, since a has children. Both are marked, which is where the default
  // count of 2 exported refs comes from.
  codec::Oid a, b, side;
  git_oid ca{}, cb{}, cside{};

  AdvanceBed() {
    a = repo.version({{"f", repo.seal("1")}}, {}, {}, "a");
    b = repo.version({{"f", repo.seal("2")}}, {a}, {}, "b");
    side = repo.version({{"f", repo.seal("3")}}, {a}, {}, "side");
    // The three commits share one tree because these tests turn on ancestry, not content. cb and
    // cside also share the parent ca, so the differing numbers 2 and 3 keep them apart: git gives
    // identical commits the same id.
    const git_oid tree = git.tree({});
    ca = git.commit(tree, 1, {});
    cb = git.commit(tree, 2, {ca});
    cside = git.commit(tree, 3, {ca});
    git_repository* opened = nullptr;
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed open is recorded and construction goes on. The mirror gets its own handle on the
    // repository that `git` also has open, so refs written through one are read back through the
    // other.
    EXPECT_EQ(git_repository_open(&opened, (git.dir.path() / "mirror.git").c_str()), 0);
    mirror.repo.reset(opened);
    mark(ca, a);
    mark(cb, b);
    mark(cside, side);
    point_main(ca);
  }

  void mark(const git_oid& commit, const codec::Oid& version) {
    core::insert_mark(mirror.marks, MirrorGitRepo::hex(commit), version, core::MarkOrigin::kVarn);
  }
  void point_main(const git_oid& commit) {
    git_reference* ref = nullptr;
    // The 1 is libgit2's force flag. The constructor has already created `main`, so a case that
    // later moves it to cb would fail without it. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(git_reference_create(&ref, git.repo.get(), "refs/heads/main", &commit, 1, "t"), 0);
    git_reference_free(ref);
  }
  std::vector<std::string> head_refs() {
    std::vector<std::string> names;
    git_reference_iterator* it = nullptr;
    EXPECT_EQ(git_reference_iterator_glob_new(&it, git.repo.get(), "refs/varn/heads/*"), 0);
    git_reference* ref = nullptr;
    // Each reference handed out belongs to the caller and is freed inside the loop. A nonzero
    // result, which includes the normal end of the iteration, stops it.
    while (git_reference_next(&ref, it) == 0) {
      names.emplace_back(git_reference_name(ref));
      git_reference_free(ref);
    }
    git_reference_iterator_free(it);
    return names;
  }
  static std::string ref_of(const codec::Oid& version) {
    return "refs/varn/heads/" + codec::hex_encode(version);
  }
};

TEST(UpdateGitMain, MovesMainOnlyToTheSettledVersionsDescendantCommit) {
  struct Case {
    const char* name;
    // The version the primary is settled on.
    std::function<std::optional<codec::Oid>(AdvanceBed&)> settled;
    // Where `main` stands before; the default is ca.
    std::function<void(AdvanceBed&)> before;
    // Expectations are functions because the ids exist only after the bed for that case has been
    // built.
    std::function<git_oid(AdvanceBed&)> main_after;
    std::function<std::vector<std::string>(AdvanceBed&)> notes;
    // How many head refs are exported: every marked head, whatever happened to main.
    std::size_t exported = 2;
  };
  const auto no_notes = [](AdvanceBed&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases{
      {"a descendant moves main", [](AdvanceBed& t) { return t.b; }, [](AdvanceBed&) {},
       [](AdvanceBed& t) { return t.cb; }, no_notes},
      {"main already there", [](AdvanceBed& t) { return t.a; }, [](AdvanceBed&) {},
       [](AdvanceBed& t) { return t.ca; }, no_notes},
      {"an unmarked settled version leaves main and says nothing",
       [](AdvanceBed& t) {
         // The new version takes b's place as a head but has no mark, so side is the only head
         // exported and the expected count drops to 1.
         return t.repo.version({{"f", t.repo.seal("4")}}, {t.b}, {}, "new");
       },
       [](AdvanceBed&) {}, [](AdvanceBed& t) { return t.ca; }, no_notes, 1},
      {"an older settled version leaves main with a note", [](AdvanceBed& t) { return t.a; },
       [](AdvanceBed& t) { t.point_main(t.cb); }, [](AdvanceBed& t) { return t.cb; },
       [](AdvanceBed& t) {
         // `main` stands on cb and ca is its parent, so following the settled version would move
         // `main` backwards. The note carries the first 12 hex digits of each commit.
         return std::vector<std::string>{
             "main NOT moved to " + MirrorGitRepo::hex(t.ca).substr(0, 12) +
             " — it does not descend from the current tip " +
             MirrorGitRepo::hex(t.cb).substr(0, 12) +
             "; was the primary settled onto an older change? see .varn/git-mirror/config"};
       }},
      {"a sibling line leaves main with a note", [](AdvanceBed& t) { return t.side; },
       [](AdvanceBed& t) { t.point_main(t.cb); }, [](AdvanceBed& t) { return t.cb; },
       [](AdvanceBed& t) {
         // cside and cb both descend from ca but neither from the other, so this is refused just
         // like a backward move.
         return std::vector<std::string>{
             "main NOT moved to " + MirrorGitRepo::hex(t.cside).substr(0, 12) +
             " — it does not descend from the current tip " +
             MirrorGitRepo::hex(t.cb).substr(0, 12) +
             "; was the primary settled onto an older change? see .varn/git-mirror/config"};
       }},
  };
  for (const Case& c : cases) {
    // A fresh bed for each case keeps refs, marks and versions of one case out of the next.
    AdvanceBed t;
    // The settled version is made first, because it may add a version to the repository, and the
    // tip must be in place before the update runs.
    t.repo.handle.tip = c.settled(t);
    c.before(t);
    std::vector<std::string> notes;
    auto advanced = update_git_main(t.repo.handle, t.mirror, notes);
    ASSERT_TRUE(advanced.has_value()) << c.name << ": " << advanced.error().message;
    EXPECT_EQ(mirror_main(t.mirror), MirrorGitRepo::hex(c.main_after(t))) << c.name;
    EXPECT_EQ(notes, c.notes(t)) << c.name;
    EXPECT_EQ(t.head_refs().size(), c.exported) << c.name;
  }
}

TEST(UpdateGitMain, ExportsHeadsAndRepointsASharedCommitToTheSettledVersion) {
  AdvanceBed t;
  // A version git carries as its parent's commit (all it adds is tickets) shares cb.
  const codec::Oid tickets = t.repo.version({{"f", t.repo.seal("2")}}, {t.b}, {}, "tickets");
  t.mark(t.cb, tickets);
  // The mark made last wins the lookup by commit, so cb now answers b. The update therefore has to
  // turn it back to tickets, and the check below cannot pass by accident.
  t.mark(t.cb, t.b);
  ASSERT_EQ(core::version_for_sha(t.mirror.marks, MirrorGitRepo::hex(t.cb)), t.b);
  t.repo.handle.tip = tickets;
  std::vector<std::string> notes;
  ASSERT_TRUE(update_git_main(t.repo.handle, t.mirror, notes).has_value());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(mirror_main(t.mirror), MirrorGitRepo::hex(t.cb));
  EXPECT_EQ(core::version_for_sha(t.mirror.marks, MirrorGitRepo::hex(t.cb)), tickets);
  // Repointing changes only the commit's answer. b still maps to cb.
  EXPECT_EQ(core::mirror_commit_field(t.mirror.marks, t.b), MirrorGitRepo::hex(t.cb));
  // b is no longer a head because tickets descends from it, so it gets no ref. Both lists are
  // sorted to leave iteration order out of the comparison.
  std::vector<std::string> expected{AdvanceBed::ref_of(tickets), AdvanceBed::ref_of(t.side)};
  std::ranges::sort(expected);
  std::vector<std::string> refs = t.head_refs();
  std::ranges::sort(refs);
  EXPECT_EQ(refs, expected);
}

TEST(UpdateGitMain, AFailedExportStopsBeforeMain) {
  AdvanceBed t;
  t.repo.handle.tip = t.b;
  // A file where the head refs' directory belongs: no head ref can be written.
  std::ofstream(t.git.dir.path() / "mirror.git" / "refs" / "varn") << "in the way\n";
  std::vector<std::string> notes;
  auto advanced = update_git_main(t.repo.handle, t.mirror, notes);
  ASSERT_FALSE(advanced.has_value());
  EXPECT_EQ(advanced.error().code, "git_mirror");
  EXPECT_FALSE(advanced.error().message.empty());
  // cb descends from ca, so `main` could have moved. That it still names ca shows the export
  // failure ended the run first.
  EXPECT_EQ(mirror_main(t.mirror), MirrorGitRepo::hex(t.ca));
  EXPECT_TRUE(notes.empty());
}

TEST(UpdateGitMain, LeavesACheckedOutMainToGit) {
  testing::SealedRepo repo;
  testing::ScratchDir place;
  // This test calls libgit2 directly, which requires the library to be initialised before the
  // first repository call.
  git_libgit2_init();
  (void)core::git_library_or_exit();
  git_repository* made = nullptr;
  // The final 0 asks for a repository with a working tree rather than a bare one, so that the
  // branch HEAD names is really checked out.
  ASSERT_EQ(git_repository_init(&made, (place.path() / "checkout").c_str(), 0), 0);
  GitMirror mirror;
  // The mirror owns the repository from here on. `made` stays in use as a borrowed pointer and
  // must not be freed.
  mirror.repo.reset(made);
  // HEAD is set before the first commit so that the result does not depend on the configured
  // default branch name.
  ASSERT_EQ(git_repository_set_head(made, "refs/heads/main"), 0);
  git_oid tree{};
  git_treebuilder* builder = nullptr;
  // With no source tree the builder starts empty, so writing it at once gives the empty tree that
  // both commits use.
  ASSERT_EQ(git_treebuilder_new(&builder, made, nullptr), 0);
  ASSERT_EQ(git_treebuilder_write(&tree, builder), 0);
  git_treebuilder_free(builder);
  git_tree* tree_object = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree_object, made, &tree), 0);
  git_signature* who = nullptr;
  ASSERT_EQ(git_signature_new(&who, "t", "t@example.invalid", 1, 0), 0);
  git_oid root{};
  ASSERT_EQ(git_commit_create(&root, made, "refs/heads/main", who, who, nullptr, "root",
                              tree_object, 0, nullptr),
            0);
  git_oid next{};
  const git_commit* parents[1] = {nullptr};
  git_commit* root_commit = nullptr;
  ASSERT_EQ(git_commit_lookup(&root_commit, made, &root), 0);
  parents[0] = root_commit;
  // The null ref name creates the commit without moving a branch, so `main` stays on root. As next
  // is a child of root, ancestry would allow the move, and only the checkout holds it back.
  ASSERT_EQ(
      git_commit_create(&next, made, nullptr, who, who, nullptr, "next", tree_object, 1, parents),
      0);
  git_commit_free(root_commit);
  git_signature_free(who);
  git_tree_free(tree_object);

  const codec::Oid v = repo.version({{"f", repo.seal("1")}}, {}, {}, "v");
  core::insert_mark(mirror.marks, MirrorGitRepo::hex(next), v, core::MarkOrigin::kVarn);
  repo.handle.tip = v;
  std::vector<std::string> notes;
  ASSERT_TRUE(update_git_main(repo.handle, mirror, notes).has_value());
  EXPECT_EQ(notes, std::vector<std::string>{
                       "main is checked out in the mirror — left to git (refs/varn/* updated)"});
  EXPECT_EQ(mirror_main(mirror), MirrorGitRepo::hex(root));
  git_reference* exported = nullptr;
  // The head ref must name next even though `main` stayed, which proves the export half still took
  // place.
  ASSERT_EQ(git_reference_lookup(&exported, made, AdvanceBed::ref_of(v).c_str()), 0);
  EXPECT_EQ(git_oid_equal(git_reference_target(exported), &next), 1);
  git_reference_free(exported);
}

TEST(LaneProjectionRefusal, NamesTheUnmirroredVersionsAndTheRemedy) {
  AdvanceBed t;
  // c and d sit on top of the marked b and have no marks, so exactly these two are pending, named
  // parent first.
  const codec::Oid c = t.repo.version({{"f", t.repo.seal("5")}}, {t.b}, {}, "c");
  const codec::Oid d = t.repo.version({{"f", t.repo.seal("6")}}, {c}, {}, "d");
  // This is the remedy expected while no PR is recorded for the lane's tip.
  const std::string review_remedy =
      "to land it through review, redo the work in a fresh lane: `varn lane new` from the "
      "primary, copy across the files this lane changed (first checking that landed main has not "
      "changed them beyond what this lane holds), then `varn describe -m`, `varn-first review`, "
      "and land the new PR (#962).";
  const auto refusal_text = [&](const std::string& folded, const std::string& remedy) {
    return "refusing to project from a lane: this pass would move the mirror's `main` onto 2 "
           "change(s) no land has carried (" +
           codec::oid_short_hex(c) + ", " + codec::oid_short_hex(d) +
           "), and the mirror is shared, so the next land from any position would push them to "
           "git `main` whether or not a PR reviewed them (#2366). This pass projected nothing." +
           folded + "\n  a lane's line reaches `main` through `varn-first land`: " + remedy;
  };

  // The primary is never refused.
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, false, false), std::nullopt);
  t.repo.handle.lane_id = "lane-1";
  t.repo.handle.tip = d;
  // With `skip` set, the same lane and pending versions give no refusal.
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, true, false), std::nullopt);
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, false, false),
            refusal_text("", review_remedy));
  // `folded` adds one sentence to the text and does not change the decision.
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, false, true),
            refusal_text("\n  this pass had already folded landed main into the lane, as `varn "
                         "adopt` does, and that stands.",
                         review_remedy));

  // A PR carrying the lane's tip is named, twice.
  const std::filesystem::path ledger = t.repo.handle.store_dir / "git-mirror";
  std::filesystem::create_directories(ledger);
  // The row is keyed by the change key of d, the lane's tip, which is how the remedy comes to name
  // PR 42.
  std::ofstream(ledger / "pr-map") << change_key(t.repo.handle, d) << " review/lane-1 42 open\n";
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, false, false),
            refusal_text("",
                         "PR #42 carries this lane's tip, so `varn-first land --pr 42` "
                         "lands it."));

  // Nothing left to project: no refusal.
  t.mark(t.cb, c);
  // Both versions need a mark, since d alone would still be refused. Sharing cb is enough, because
  // only the presence of the version is tested.
  t.mark(t.cb, d);
  EXPECT_EQ(lane_projection_refusal(t.repo.handle, t.mirror, false, false), std::nullopt);
}

}  // namespace
}  // namespace varn::work
