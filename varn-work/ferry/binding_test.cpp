/*
 * Runs the binding pass against real libgit2 repositories: rebuilding marks, moving git `main`,
 * exporting head references, listing commits to ingest and binding a mirror directory. Most tests
 * write commits and references through a `MirrorGitRepo`, call the function under test on that
 * repository, often through a second handle, and then check the marks or reread the references.
 * Tests that need versions in the graph also build a `SealedRepo`, whose handle serves as the
 * `Workspace`. Many commits share one empty tree, so parents, messages and marks decide those
 * outcomes rather than file content.
 */
#include "varn-work/ferry/binding.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-core/git_mirror/trailers.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::MirrorGitRepo;

std::string oid_text(const git_oid& id) {
  return core::git_oid_text(core::git_library_or_exit(), id);
}

// A second handle on the test repository, as the binding pass would hold it.
GitMirror mirror_over(MirrorGitRepo& git) {
  // Only `repo` gets filled in; the marks start empty, so a test that needs some inserts them
  // itself.
  GitMirror mirror;
  git_repository* opened = nullptr;
  // ASSERT macros work only in functions returning void, so a failed open is recorded here and the
  // helper still returns.
  EXPECT_EQ(git_repository_open(&opened, (git.dir.path() / "mirror.git").c_str()), 0);
  mirror.repo.reset(opened);
  return mirror;
}

void set_ref(MirrorGitRepo& git, const char* name, const git_oid& id) {
  git_reference* ref = nullptr;
  // The 1 forces the write, so an existing reference of that name is replaced. A failed ASSERT
  // leaves this helper only; the calling test runs on.
  ASSERT_EQ(git_reference_create(&ref, git.repo.get(), name, &id, 1, "t"), 0);
  git_reference_free(ref);
}

std::vector<std::string> refs_matching(MirrorGitRepo& git, const char* glob) {
  std::vector<std::string> names;
  git_reference_iterator* it = nullptr;
  EXPECT_EQ(git_reference_iterator_glob_new(&it, git.repo.get(), glob), 0);
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it) == 0) {
    // The name belongs to the reference, so it is copied before the reference is freed.
    names.emplace_back(git_reference_name(ref));
    git_reference_free(ref);
  }
  git_reference_iterator_free(it);
  return names;
}

TEST(RebuildMarks, TrailersFirstThenParentsAndMessage) {
  testing::SealedRepo repo;
  MirrorGitRepo git;
  const codec::Oid a = repo.version({{"a", repo.seal("1")}}, {}, {}, "first");
  // The `Git-Author` line differs from the one on the commit below ("x y" against "other z"), so
  // the two match only when the trailer block is left out of the comparison.
  const codec::Oid b = repo.version({{"a", repo.seal("2")}}, {a}, {}, "second\n\nGit-Author: x y");
  const codec::Oid twin1 = repo.version({{"a", repo.seal("3")}}, {b}, {}, "same");
  const codec::Oid twin2 = repo.version({{"a", repo.seal("4")}}, {b}, {}, "same");
  (void)twin1;
  (void)twin2;
  const git_oid tree = git.tree({});
  const std::vector<core::Trailer> trailers{{"Varn-Change-Id", codec::hex_encode(a)}};
  const git_oid ca = git.commit(tree, 1, {}, core::append_trailers("first", trailers));
  // Carries no change id: it can be matched only after its parent `ca` is mapped to `a`, which is
  // the parent of `b`.
  const git_oid cb = git.commit(tree, 2, {ca}, "second\n\nGit-Author: other z");
  const git_oid ctwin = git.commit(tree, 3, {cb}, "same");
  // Names the same version as `ca`. The fallback finds nothing for it either, since no version
  // with parent `b` has the message "first".
  const std::vector<core::Trailer> provisional{{"Varn-Change-Id", codec::hex_encode(a)},
                                               {"Varn-Provisional", "no"}};
  const git_oid cprov = git.commit(tree, 4, {cb}, core::append_trailers("first", provisional));
  // `main` reaches `ca`, `cb` and `ctwin`, while the review branch alone reaches `cprov`; without
  // references these commits would be objects that no branch leads to.
  set_ref(git, "refs/heads/main", ctwin);
  set_ref(git, "refs/heads/review/x", cprov);

  auto marks = rebuild_marks_from_trailers(repo.handle, git.repo.get());
  ASSERT_TRUE(marks.has_value()) << marks.error();
  EXPECT_EQ(core::version_for_sha(*marks, oid_text(ca)), a);
  EXPECT_EQ(marks->by_sha.at(oid_text(ca)).second, core::MarkOrigin::kVarn);
  // Matched by its mapped parent and its message outside the trailer block.
  EXPECT_EQ(core::version_for_sha(*marks, oid_text(cb)), b);
  EXPECT_EQ(marks->by_sha.at(oid_text(cb)).second, core::MarkOrigin::kGit);
  // Two versions with the same parents and message: no mark.
  EXPECT_FALSE(core::has_mark(*marks, oid_text(ctwin)));
  EXPECT_FALSE(core::has_mark(*marks, oid_text(cprov)));
  // The total rules out a mark on any further commit: just `ca` and `cb` have one.
  EXPECT_EQ(marks->by_sha.size(), 2U);
}

// Anyone who can push to the mirror can write a "Varn-Change-Id" trailer: a version already
// mirrored moves only to a commit holding the same tree, and a rebuild keeps landed main's
// commit over a look-alike elsewhere.
TEST(MarkTrailerCommit, AForgedTreeNeverTakesAMirroredVersion) {
  testing::SealedRepo repo;
  MirrorGitRepo git;
  const codec::Oid v = repo.version({{"a", repo.seal("1")}}, {}, {}, "first");
  const git_oid genuine_tree = git.tree({{"a", {"1", 0100644}}});
  // Holds the same file `a` as the genuine tree plus one more, so a check that the known files are
  // unchanged would not tell them apart; the whole trees must be equal.
  const git_oid forged_tree = git.tree({{"a", {"1", 0100644}}, {"backdoor.sh", {"x", 0100755}}});
  const std::vector<core::Trailer> trailers{{"Varn-Change-Id", codec::hex_encode(v)}};
  const std::string message = core::append_trailers("first", trailers);
  const git_oid genuine = git.commit(genuine_tree, 1, {}, message);
  const git_oid twin = git.commit(genuine_tree, 2, {}, message);
  const git_oid forged = git.commit(forged_tree, 3, {}, message);

  // The order of calls matters. With no marks the genuine commit is accepted, the forged one is
  // then refused because its tree differs, and the twin takes the version over because its tree is
  // the same.
  core::MirrorMarks marks;
  EXPECT_TRUE(mark_trailer_commit(git.repo.get(), marks, oid_text(genuine), v));
  EXPECT_FALSE(mark_trailer_commit(git.repo.get(), marks, oid_text(forged), v));
  EXPECT_EQ(core::mirror_commit_field(marks, v), oid_text(genuine));
  // Not marked: the ingest takes its content in as a git commit.
  EXPECT_FALSE(core::has_mark(marks, oid_text(forged)));
  EXPECT_TRUE(mark_trailer_commit(git.repo.get(), marks, oid_text(twin), v));
  EXPECT_EQ(core::mirror_commit_field(marks, v), oid_text(twin));

  set_ref(git, "refs/heads/main", genuine);
  // "aaa" sorts before "main", so a rebuild that took references by name and kept the first claim
  // would choose the forged commit.
  set_ref(git, "refs/heads/aaa", forged);
  auto rebuilt = rebuild_marks_from_trailers(repo.handle, git.repo.get());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(core::mirror_commit_field(*rebuilt, v), oid_text(genuine));
}

TEST(UpdateMirrorMain, MovesForwardOnlyAndRecreatesTheSameCommit) {
  MirrorGitRepo git;
  const git_oid tree = git.tree({});
  const git_oid c1 = git.commit(tree, 1, {});
  const git_oid c2 = git.commit(tree, 2, {c1});
  const git_oid side = git.commit(tree, 3, {c1});
  GitMirror mirror = mirror_over(git);

  struct Case {
    const char* name;
    git_oid target;
    MainUpdate::Kind kind;
    git_oid main_after;
  };
  // The rows share one repository and run in order, each starting from the `main` the row before
  // left: c1, c1 again, then c2. The last two are refused and must leave c2 in place; `side` is a
  // sibling because it shares the parent c1.
  const std::vector<Case> cases{
      {"no main yet", c1, MainUpdate::Kind::kMoved, c1},
      {"same commit", c1, MainUpdate::Kind::kMoved, c1},
      {"descendant", c2, MainUpdate::Kind::kMoved, c2},
      {"sibling", side, MainUpdate::Kind::kNotDescendant, c2},
      {"ancestor", c1, MainUpdate::Kind::kNotDescendant, c2},
  };
  for (const Case& c : cases) {
    auto update = update_mirror_main(mirror, oid_text(c.target));
    ASSERT_TRUE(update.has_value()) << c.name << ": " << update.error();
    EXPECT_EQ(update->kind, c.kind) << c.name;
    if (c.kind == MainUpdate::Kind::kNotDescendant) {
      EXPECT_EQ(update->current, oid_text(c2));
    }
    EXPECT_EQ(mirror_main(mirror), oid_text(c.main_after)) << c.name;
  }
  EXPECT_TRUE(mirror_main_contains(mirror, oid_text(c1)));
  EXPECT_FALSE(mirror_main_contains(mirror, oid_text(side)));
  // Text that is no commit id answers false here, while the update below reports an error for it.
  EXPECT_FALSE(mirror_main_contains(mirror, "not hex"));
  EXPECT_FALSE(update_mirror_main(mirror, "zz").has_value());
}

TEST(ExportHeadRefs, OneRefPerMarkedHeadAndStaleOnesRemoved) {
  MirrorGitRepo git;
  const git_oid tree = git.tree({});
  const git_oid c1 = git.commit(tree, 1, {});
  GitMirror mirror = mirror_over(git);
  codec::Oid marked{};
  marked.bytes.fill(0x11);
  codec::Oid unmarked{};
  unmarked.bytes.fill(0x22);
  core::insert_mark(mirror.marks, oid_text(c1), marked, core::MarkOrigin::kVarn);
  // This reference exists beforehand and its version is in the list of heads, yet it must go:
  // being a head is not enough without a mark.
  set_ref(git, ("refs/varn/heads/" + codec::hex_encode(unmarked)).c_str(), c1);
  const std::vector<codec::Oid> heads{marked, unmarked};
  ASSERT_TRUE(export_head_refs(mirror, heads).has_value());
  EXPECT_EQ(refs_matching(git, "refs/varn/heads/*"),
            std::vector<std::string>{"refs/varn/heads/" + codec::hex_encode(marked)});
}

TEST(CommitsToIngest, OldestFirstLessMarkedAndEmptyWhenTipMarked) {
  MirrorGitRepo git;
  const git_oid tree = git.tree({});
  const git_oid c1 = git.commit(tree, 1, {});
  const git_oid c2 = git.commit(tree, 2, {c1});
  const git_oid c3 = git.commit(tree, 3, {c2});
  GitMirror mirror = mirror_over(git);
  codec::Oid v{};
  v.bytes.fill(0x33);
  // A mark on c1 ends the listing there, so from c3 the answer is c2 and then c3.
  core::insert_mark(mirror.marks, oid_text(c1), v, core::MarkOrigin::kGit);
  auto listed = commits_to_ingest(mirror, oid_text(c3), std::nullopt);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{oid_text(c2), oid_text(c3)}));
  // With the tip marked, its ancestors count as reached too, so c2 drops out although it has no
  // mark of its own.
  core::insert_mark(mirror.marks, oid_text(c3), v, core::MarkOrigin::kVarn);
  listed = commits_to_ingest(mirror, oid_text(c3), std::nullopt);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(BindMirror, CreatesANestedBareMirrorOnceAndRefusesWithoutBinding) {
  testing::SealedRepo repo;
  std::vector<std::string> notes;
  auto unbound = bind_mirror(repo.handle, std::nullopt, false, notes);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error(), kNoMirrorBound);

  // Neither parent directory is there yet, so binding has to create the whole path. The config
  // keeps the text as given, while the note shows the resolved path.
  const std::string given = "out/deeper/mirror.git";
  auto first = bind_mirror(repo.handle, given, true, notes);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string path = resolve_gitdir(repo.handle, given);
  EXPECT_EQ(notes, std::vector<std::string>{"initialized bare mirror at " + path});
  EXPECT_EQ(first->config.at("gitdir"), given);
  EXPECT_EQ(first->config.at("dock"), "main");
  EXPECT_FALSE(first->state_existed);
  // Starts at 1 so that a read which never stores a value cannot pass the check for 0.
  int autocrlf = 1;
  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config(&config, first->repo.get()), 0);
  EXPECT_EQ(git_config_get_bool(&autocrlf, config, "core.autocrlf"), 0);
  EXPECT_EQ(autocrlf, 0);
  git_config_free(config);
  // The binding is held in memory until this save; the second call passes no path and depends on
  // finding it on disk.
  ASSERT_TRUE(save_mirror_state(*first, {}).has_value());

  notes.clear();
  auto second = bind_mirror(repo.handle, std::nullopt, false, notes);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(second->state_existed);
}

// The marks and state name commits of the repository they were written for; bound to another
// they are rebuilt from it. A mirror file that exists but cannot be read refuses the binding
// rather than being read, and later written, as empty.
TEST(BindMirror, ANewRepositoryGetsItsOwnMarksAndAnUnreadableFileRefuses) {
  testing::SealedRepo repo;
  std::vector<std::string> notes;
  auto first = bind_mirror(repo.handle, std::string("one.git"), false, notes);
  ASSERT_TRUE(first.has_value()) << first.error();
  // A made-up id in the 40-digit form. The new repository holds no such commit, so a rebuild could
  // not produce this mark; seeing it again proves the saved file was loaded.
  core::insert_mark(first->marks, std::string(40, 'a'), codec::Oid{}, core::MarkOrigin::kGit);
  ASSERT_TRUE(save_mirror_state(*first, {}).has_value());

  // Another spelling of the same directory must count as the same repository and keep its marks.
  auto same = bind_mirror(repo.handle, std::string("./one.git"), false, notes);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->marks.by_sha.size(), 1U);
  EXPECT_TRUE(same->state_existed);
  // This binding is never saved, so the one on disk still names `one.git` when the last call below
  // passes no path.
  auto other = bind_mirror(repo.handle, std::string("two.git"), false, notes);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE(other->marks.by_sha.empty());
  EXPECT_FALSE(other->state_existed);

  const std::filesystem::path marks = repo.handle.store_dir / "git-mirror" / "marks";
  // A directory takes the place of the file, so the path exists but cannot be read as marks.
  // Simply removing the file would test a missing `marks`, which is rebuilt instead of refused.
  std::filesystem::remove(marks);
  std::filesystem::create_directory(marks);
  auto refused = bind_mirror(repo.handle, std::nullopt, false, notes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "read " + marks.string() + ": not a regular file");
}

TEST(BindMirror, PinsLineEndingsOfAnOpenedRepository) {
  testing::SealedRepo repo;
  MirrorGitRepo git;
  const std::string path = (git.dir.path() / "mirror.git").string();
  struct Case {
    const char* name;
    std::optional<bool> autocrlf;
    bool noted;
  };
  // Every row sets its own starting value, because binding the row before left the setting at
  // false in this same repository. A note is expected only when the value had to change.
  for (const Case& c : std::vector<Case>{
           {"unset", std::nullopt, true}, {"true", true, true}, {"false", false, false}}) {
    git_config* config = nullptr;
    ASSERT_EQ(git_repository_config(&config, git.repo.get()), 0);
    if (c.autocrlf) {
      ASSERT_EQ(git_config_set_bool(config, "core.autocrlf", *c.autocrlf ? 1 : 0), 0);
    } else {
      (void)git_config_delete_entry(config, "core.autocrlf");
    }
    git_config_free(config);
    std::vector<std::string> notes;
    auto bound = bind_mirror(repo.handle, path, false, notes);
    ASSERT_TRUE(bound.has_value()) << c.name << ": " << bound.error();
    EXPECT_EQ(notes.size(), c.noted ? 1U : 0U) << c.name;
    if (c.noted) {
      EXPECT_EQ(notes.front(), "pinned mirror core.autocrlf=false (byte-faithful, ADR 0028; #934)");
    }
  }
}

}  // namespace
}  // namespace varn::work
