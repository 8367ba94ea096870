/*
 * Exercises the probes, and the mirror lookups they rest on, against a working tree that is also a
 * git checkout with a bare mirror beside it. CheckoutBed builds both repositories and writes the
 * mirror's config, state and marks and the operation log directly, so a test can set up a
 * situation without running a real land or export. Versions come from the history graph and
 * commits from commit_files, and the marks tie the two together. The tests then move one piece at
 * a time, such as the tip, a `main` reference or HEAD, and check how the answer changes.
 */
#include "varn-work/ferry/probes.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-core/git_mirror/state.hpp"
#include "varn-core/store/op_log_file.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"

namespace varn::work {
namespace {

using testing::cid;
using testing::vid;

// A commit of flat files in the repository; the same files, time and parents give the same id
// in any repository.
git_oid commit_files(git_repository* repo, const std::map<std::string, std::string>& files,
                     std::int64_t time, const std::vector<git_oid>& parents = {}) {
  // The builder makes one flat tree, so file names must not contain a slash.
  git_treebuilder* builder = nullptr;
  EXPECT_EQ(git_treebuilder_new(&builder, repo, nullptr), 0);
  for (const auto& [name, text] : files) {
    git_oid blob{};
    EXPECT_EQ(git_blob_create_from_buffer(&blob, repo, text.data(), text.size()), 0);
    EXPECT_EQ(git_treebuilder_insert(nullptr, builder, name.c_str(), &blob, GIT_FILEMODE_BLOB), 0);
  }
  git_oid tree_id{};
  EXPECT_EQ(git_treebuilder_write(&tree_id, builder), 0);
  git_treebuilder_free(builder);
  git_tree* tree = nullptr;
  EXPECT_EQ(git_tree_lookup(&tree, repo, &tree_id), 0);
  git_signature* signature = nullptr;
  EXPECT_EQ(git_signature_new(&signature, "t", "t@example.invalid", time, 0), 0);
  // The looked-up parents are owned here and freed after the commit is written; `list` only
  // borrows them, in the const form git_commit_create takes.
  std::vector<git_commit*> held;
  for (const git_oid& id : parents) {
    git_commit* parent = nullptr;
    EXPECT_EQ(git_commit_lookup(&parent, repo, &id), 0);
    held.push_back(parent);
  }
  std::vector<const git_commit*> list(held.begin(), held.end());
  git_oid out{};
  // The null reference name means no branch moves, so a test must point `main` itself. The author,
  // committer and message are fixed, which leaves the files, time and parents as the only things
  // that change the id.
  EXPECT_EQ(git_commit_create(&out, repo, nullptr, signature, signature, nullptr, "m", tree,
                              list.size(), list.data()),
            0);
  for (git_commit* parent : held) git_commit_free(parent);
  git_signature_free(signature);
  git_tree_free(tree);
  return out;
}

// The force flag lets the same call create a reference or move an existing one. A failed assertion
// here leaves only this helper, not the test that called it.
void point(git_repository* repo, const char* name, const git_oid& id) {
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, repo, name, &id, 1, "t"), 0);
  git_reference_free(ref);
}

// A repository of the identity "me" whose working tree is also a git checkout, beside a bare
// repository that can be bound as its mirror.
struct CheckoutBed : testing::HistoryGraph {
  testing::MirrorGitRepo mirror;
  core::GitRepository checkout;

  // Initializes a non-bare repository in the root of the varn repository, so both share one
  // working tree. Its `main` does not exist until main_at is called.
  CheckoutBed() {
    git_repository* made = nullptr;
    EXPECT_EQ(git_repository_init(&made, handle.root.c_str(), 0), 0);
    checkout.reset(made);
  }
  git_oid commit(const std::map<std::string, std::string>& files, std::int64_t time,
                 const std::vector<git_oid>& parents = {}) {
    return commit_files(checkout.get(), files, time, parents);
  }
  void main_at(const git_oid& id) { point(checkout.get(), "refs/heads/main", id); }
  // Until this is called no mirror is configured, although the bare repository already exists.
  void bind() { dir.write(".varn/git-mirror/config", "gitdir = " + mirror_path() + "\n"); }
  std::string mirror_path() const { return (mirror.dir.path() / "mirror.git").string(); }
  // Writes what the mirror remembers: the landed `main`, if there is one, and which version each
  // commit stands for. The commits need not exist in the bare mirror, because only their hex ids
  // are stored.
  void mirror_records(const std::optional<git_oid>& main,
                      const std::vector<std::pair<git_oid, codec::Oid>>& marked) {
    core::MirrorState state;
    if (main) state.git_main = testing::MirrorGitRepo::hex(*main);
    core::MirrorMarks marks;
    for (const auto& [commit, version] : marked) {
      core::insert_mark(marks, testing::MirrorGitRepo::hex(commit), version,
                        core::MarkOrigin::kVarn);
    }
    dir.write(".varn/git-mirror/state", core::format_mirror_state(state));
    dir.write(".varn/git-mirror/marks", core::format_mirror_marks(marks));
  }
  // Operation records of the kind and description, each capturing the heads given.
  void ops(const std::vector<std::tuple<std::string, std::string, std::vector<codec::Oid>>>& rows) {
    std::vector<core::OpRecord> records;
    // Numbers start at 1 and follow the order of the rows, so an expected number can be read off a
    // table by counting.
    std::uint32_t number = 0;
    for (const auto& [kind, description, heads] : rows) {
      core::OpRecord record;
      record.number = ++number;
      // Each record points at its own view, so the heads given in a row belong to that operation.
      record.view_op = record.number;
      record.kind = kind;
      record.dock = "main";
      record.description = description;
      codec::Bytes bytes;
      // The heads are stored as their raw bytes joined end to end, the form core::op_heads reads
      // back.
      for (const codec::Oid& head : heads) bytes.insert(bytes.end(), head.begin(), head.end());
      record.view[0] = std::move(bytes);
      records.push_back(std::move(record));
    }
    ASSERT_TRUE(core::write_op_log(handle.layout, records).has_value());
  }
};

// Describes a changed path by the hash of its bytes, without writing a file. A path therefore
// matches `main` when the text given here equals the text committed there.
PathChange modified(std::string path, std::string_view bytes,
                    DeltaClass kind = DeltaClass::kModified) {
  PathChange row;
  row.path = std::move(path);
  row.address = codec::crypto::blake3(codec::as_bytes(bytes));
  row.delta_class = kind;
  return row;
}

TEST(MirrorCommitLookup, CountsModifiedPathsWhoseBytesMainHolds) {
  // Against the commit made below, "a" has the same bytes, "b" has others, "c" has the same bytes
  // but counts as added, and "gone" is absent from `main`.
  CheckoutBed bed;
  const std::vector<PathChange> rows{modified("a", "landed"), modified("b", "mine"),
                                     modified("c", "landed", DeltaClass::kAdded),
                                     modified("gone", "landed")};
  // No `main` yet: no checkout to compare with.
  EXPECT_EQ(mirror_commit_lookup(rows, bed.handle), std::nullopt);
  const git_oid main = bed.commit({{"a", "landed"}, {"b", "theirs"}, {"c", "landed"}}, 10);
  bed.main_at(main);
  // The lookup reports the commit by its first 12 hex digits.
  const std::string sha = testing::MirrorGitRepo::hex(main).substr(0, 12);

  struct Case {
    const char* name;
    std::vector<PathChange> rows;
    std::optional<LandedContent> want;
  };
  // In the first case "a", "b" and "gone" are the three modified paths and only "a" matches, hence
  // 1 of 3. "c" adds to neither number although its bytes are in `main`. Without a single match
  // the answer is empty, not a zero count.
  const std::vector<Case> cases{
      {"one of three modified matches; added paths are not examined", rows,
       LandedContent{sha, 1, 3}},
      {"only added paths", {modified("c", "landed", DeltaClass::kAdded)}, std::nullopt},
      {"nothing matches", {modified("b", "mine")}, std::nullopt},
      {"a renamed path is not examined",
       {modified("a", "landed", DeltaClass::kRenamedModified)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirror_commit_lookup(c.rows, bed.handle), c.want) << c.name;
  }
}

// A `main` that is only a symbolic reference to another branch is treated as if there were no
// `main`, even though it resolves to a commit holding the same bytes. The probe of the unmirrored
// `main` must agree with the lookup on this.
TEST(MirrorCommitLookup, SymbolicOrMissingMainIsNoCheckout) {
  CheckoutBed bed;
  const git_oid commit = bed.commit({{"a", "landed"}}, 10);
  point(bed.checkout.get(), "refs/heads/trunk", commit);
  const std::vector<PathChange> rows{modified("a", "landed")};
  EXPECT_EQ(mirror_commit_lookup(rows, bed.handle), std::nullopt);  // no main at all
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_symbolic_create(&ref, bed.checkout.get(), "refs/heads/main",
                                          "refs/heads/trunk", 1, "t"),
            0);
  git_reference_free(ref);
  EXPECT_EQ(mirror_commit_lookup(rows, bed.handle), std::nullopt);
  EXPECT_EQ(checkout_main_unmirrored(bed.handle), std::nullopt);
}

TEST(LoadMirrorView, NothingWithoutACheckout) {
  testing::HistoryGraph g;
  // A missing checkout is a successful, empty result and not an error, so the two are checked
  // apart.
  auto view = load_mirror_view(g.handle);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(*view, std::nullopt);
}

TEST(LastNewOpFor, NewestNewThatCapturedTheVersion) {
  CheckoutBed bed;
  const codec::Oid v = bed.node(vid(0x01), {.change = cid(0x0a)});
  const codec::Oid other = bed.node(vid(0x02), {.change = cid(0x0b)});
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::vector<codec::Oid>>> ops;
    NewOpFound want;
  };
  // In the third case the snapshot, operation 2, also captured the version but is not a `new`, so
  // operation 3 wins. In the last case the finalize hides the older `new`, although that one would
  // have counted.
  const std::vector<Case> cases{
      {"no log", {}, {false, 0}},
      {"only other kinds capture it", {{"describe", "x", {v}}, {"new", "x", {other}}}, {false, 0}},
      {"newest new wins",
       {{"new", "a", {v}}, {"snapshot", "s", {v}}, {"new", "b", {v, other}}},
       {true, 3}},
      {"the land flow's finalize is newest",
       {{"new", "a", {v}}, {"new", "finalize (varn-first land)", {v}}},
       {false, 2}},
  };
  for (const Case& c : cases) {
    bed.ops(c.ops);
    const NewOpFound found = last_new_op_for(bed.handle, v);
    EXPECT_EQ(found.counts, c.want.counts) << c.name;
    // The number is compared only for results that count; for the others the table's number is
    // informative.
    if (c.want.counts) {
      EXPECT_EQ(found.number, c.want.number) << c.name;
    }
  }
}

TEST(HeadBeforeNewOp, TheChangeWasAHeadJustBeforeItsNew) {
  CheckoutBed bed;
  // These two versions share change 0x0a, as when a described version is sealed into a new one, so
  // a match between them has to come from the change id.
  const codec::Oid described = bed.node(vid(0x01), {.change = cid(0x0a)});
  const codec::Oid signed_v = bed.node(vid(0x02), {.change = cid(0x0a)});
  const codec::Oid unrelated = bed.node(vid(0x03), {.change = cid(0x0b)});
  // Made without a change id, so only the comparison of the versions themselves can match it.
  const codec::Oid bare = bed.node(vid(0x04), {});
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::vector<codec::Oid>>> ops;
    codec::Oid version;
    Pair want;
  };
  // The pair {1, 2} means the `new` is operation 2 and operation 1 already had the head. A `new`
  // that is operation 1 has no earlier view to look in, and a finalize does not count even though
  // the same change was a head before it.
  const std::vector<Case> cases{
      {"same change a head before",
       {{"describe", "d", {described}}, {"new", "n", {signed_v}}},
       signed_v,
       Pair{{1, 2}}},
      {"the version itself a head before",
       {{"describe", "d", {bare}}, {"new", "n", {bare}}},
       bare,
       Pair{{1, 2}}},
      {"recorded by operation 1", {{"new", "n", {signed_v}}}, signed_v, std::nullopt},
      {"another change before",
       {{"describe", "d", {unrelated}}, {"new", "n", {signed_v}}},
       signed_v,
       std::nullopt},
      {"the land flow's finalize",
       {{"describe", "d", {described}}, {"new", "finalize (varn-first land)", {signed_v}}},
       signed_v,
       std::nullopt},
  };
  for (const Case& c : cases) {
    bed.ops(c.ops);
    EXPECT_EQ(head_before_new_op(bed.handle, c.version), c.want) << c.name;
  }
}

TEST(LandedTipWithoutPr, ASealedTipThatLandedMainHolds) {
  CheckoutBed bed;
  // b and side are siblings on top of a. With b as landed main, this gives one ancestor, one
  // version beside it and landed main itself.
  const codec::Oid a = bed.node(vid(0x01), {.change = cid(0x0a)});
  const codec::Oid b = bed.node(vid(0x02), {.parents = {a}, .change = cid(0x0b)});
  const codec::Oid side = bed.node(vid(0x03), {.parents = {a}, .change = cid(0x0c)});
  const git_oid ca = bed.commit({{"f", "1"}}, 1);
  const git_oid cb = bed.commit({{"f", "2"}}, 2, {ca});
  // No mirror state: nothing is known to have landed.
  EXPECT_EQ(landed_tip_without_pr(bed.handle), std::nullopt);
  // Recording cb as `main` is not enough alone; its mark is what makes b the landed version.
  bed.mirror_records(cb, {{ca, a}, {cb, b}});

  const auto tip_at = [&bed](const codec::Oid& tip) { bed.handle.tip = tip; };
  tip_at(a);
  EXPECT_EQ(landed_tip_without_pr(bed.handle), a) << "an ancestor of landed main";
  tip_at(side);
  EXPECT_EQ(landed_tip_without_pr(bed.handle), std::nullopt) << "beside landed main";
  tip_at(b);
  // The tip now equals landed main, so the answer depends on the log: a plain `new` reports it,
  // and replacing that with the land flow's finalize silences it.
  bed.ops({{"new", "n", {b}}});
  EXPECT_EQ(landed_tip_without_pr(bed.handle), b) << "landed main itself, recorded by a new";
  bed.ops({{"new", "finalize (varn-first land)", {b}}});
  EXPECT_EQ(landed_tip_without_pr(bed.handle), std::nullopt) << "recorded by the land flow";
  // This tip was reported above as an ancestor of landed main, so the empty answer can only come
  // from the pull request entry, which is keyed by a's change id.
  tip_at(a);
  bed.dir.write(".varn/git-mirror/pr-map", codec::hex_encode(cid(0x0a)) + " review/main 7 open\n");
  EXPECT_EQ(landed_tip_without_pr(bed.handle), std::nullopt) << "a PR carries it";
}

TEST(CheckoutMainUnmirrored, TheCheckoutMainTheMirrorLacks) {
  CheckoutBed bed;
  // The checkout's `main` has two commits, and the mirror is then brought from one behind, to
  // level, to one ahead.
  const git_oid c1 = bed.commit({{"f", "1"}}, 1);
  const git_oid c2 = bed.commit({{"f", "2"}}, 2, {c1});
  bed.main_at(c2);
  EXPECT_EQ(checkout_main_unmirrored(bed.handle), std::nullopt) << "no mirror bound";
  bed.bind();
  // The mirror holds c1 only.
  const git_oid m1 = commit_files(bed.mirror.repo.get(), {{"f", "1"}}, 1);
  // The rest of the test needs the same content to have the same id in both repositories, so this
  // is checked before the mirror's `main` is set.
  ASSERT_EQ(git_oid_equal(&m1, &c1), 1);
  point(bed.mirror.repo.get(), "refs/heads/main", m1);
  EXPECT_EQ(checkout_main_unmirrored(bed.handle), testing::MirrorGitRepo::hex(c2));
  const git_oid m2 = commit_files(bed.mirror.repo.get(), {{"f", "2"}}, 2, {m1});
  point(bed.mirror.repo.get(), "refs/heads/main", m2);
  EXPECT_EQ(checkout_main_unmirrored(bed.handle), std::nullopt) << "the mirror has it";
  // The mirror's `main` is no longer the checkout's commit but descends from it, so nothing is
  // missing from the mirror.
  const git_oid m3 = commit_files(bed.mirror.repo.get(), {{"f", "3"}}, 3, {m2});
  point(bed.mirror.repo.get(), "refs/heads/main", m3);
  EXPECT_EQ(checkout_main_unmirrored(bed.handle), std::nullopt) << "the mirror is ahead";
}

TEST(CheckoutAheadOfMirror, OnlyWhenTheMirrorMainDescendsFromTheCheckout) {
  CheckoutBed bed;
  const codec::Oid a = bed.node(vid(0x01), {.change = cid(0x0a)});
  const codec::Oid b = bed.node(vid(0x02), {.parents = {a}, .change = cid(0x0b)});
  const codec::Oid side = bed.node(vid(0x03), {.parents = {a}, .change = cid(0x0c)});
  const git_oid ca = bed.commit({{"f", "1"}}, 1);
  const git_oid cb = bed.commit({{"f", "2"}}, 2, {ca});
  const git_oid cside = bed.commit({{"f", "3"}}, 3, {ca});
  const std::string ha = testing::MirrorGitRepo::hex(ca);
  const std::string hb = testing::MirrorGitRepo::hex(cb);
  bed.main_at(cb);
  // HEAD is set explicitly, because the branch a fresh repository starts on can depend on git's
  // configuration and the branch name is part of the answer.
  ASSERT_EQ(git_repository_set_head(bed.checkout.get(), "refs/heads/main"), 0);

  struct Case {
    const char* name;
    std::optional<git_oid> mirror_main;
    std::vector<std::pair<git_oid, codec::Oid>> marks;
    std::optional<CheckoutAhead> want;
  };
  // The checkout stays on cb throughout this table. With the mirror on ca and both commits marked,
  // b is a descendant of a and not an ancestor, so there is no answer. In the last case ca stands
  // for side, which is b's sibling, so neither version lies below the other.
  const std::vector<Case> cases{
      {"no state", std::nullopt, {}, std::nullopt},
      {"the mirror is on the checkout's main", cb, {{ca, a}, {cb, b}}, std::nullopt},
      {"the checkout's commit is unmarked", ca, {{ca, a}}, std::nullopt},
      {"the checkout is ahead of the mirror", ca, {{ca, a}, {cb, b}}, std::nullopt},
      {"marked beside the mirror's version", ca, {{ca, side}, {cb, b}}, std::nullopt},
  };
  for (const Case& c : cases) {
    bed.mirror_records(c.mirror_main, c.marks);
    EXPECT_EQ(checkout_ahead_of_mirror(bed.handle), c.want) << c.name;
  }
  (void)cside;

  // A land through the mirror moved landed main on; the checkout's `main` stayed behind.
  bed.main_at(ca);
  // Now the checkout's version a is an ancestor of the mirror's b, the one arrangement in this
  // test that gives an answer.
  bed.mirror_records(cb, {{ca, a}, {cb, b}});
  EXPECT_EQ(checkout_ahead_of_mirror(bed.handle), (CheckoutAhead{ha, hb, "main"}));
  // Detaching HEAD at another commit leaves refs/heads/main on ca, so both commits in the answer
  // stay the same and only the branch disappears.
  ASSERT_EQ(git_repository_set_head_detached(bed.checkout.get(), &cside), 0);
  EXPECT_EQ(checkout_ahead_of_mirror(bed.handle), (CheckoutAhead{ha, hb, std::nullopt}))
      << "a detached HEAD has no branch";
  // The git situation is unchanged since the last answer, so the lane id alone has to suppress it.
  bed.handle.lane_id = "lane-1";
  EXPECT_EQ(checkout_ahead_of_mirror(bed.handle), std::nullopt) << "a lane never answers";
}

}  // namespace
}  // namespace varn::work
