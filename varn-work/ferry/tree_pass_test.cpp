/*
 * Runs the mirror tree pass and the graph questions against a sealed repository and a git
 * repository built anew for each test. A test makes versions from manifest entries, hands one to
 * the pass with a start tree and a base version, and reads the written tree back as paths with
 * content and file mode. Start trees and manifests are often given different text for one path, so
 * the result shows which of the two the pass used. The later tests ask which versions still need
 * mirroring and whether a version changes tickets, and their answers depend on the order in which
 * versions and the author key are set up.
 */
#include "varn-work/ferry/tree_pass.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::MirrorGitRepo;
using TreePassFiles = std::map<std::string, std::pair<std::string, std::uint32_t>>;

// The expected maps hold the mode beside the content, so a pass that wrote the right bytes but
// lost the executable bit would fail.
constexpr std::uint32_t kTreePassPlain = GIT_FILEMODE_BLOB;
constexpr std::uint32_t kTreePassExecutable = GIT_FILEMODE_BLOB_EXECUTABLE;

// Holds the two repositories a pass works between. Versions and sealed objects live in `repo`,
// trees and commits in `git`, and both must belong to the same fixture for a call to `pass`.
struct TreePassRepo {
  testing::SealedRepo repo;
  MirrorGitRepo git;

  // A version whose entries carry the visibility given, whatever their objects are sealed under.
  codec::Oid version(const std::vector<std::pair<std::string, codec::ManifestEntry>>& entries,
                     std::vector<codec::Oid> parents = {}) {
    codec::ManifestMap tree(entries.begin(), entries.end());
    // `value()` throws when the engine refuses the version, so a broken setup ends the test
    // instead of giving it a meaningless id.
    return core::add_version_default(repo.handle.engine, {std::move(parents), "v", tree}).value();
  }
  // A test that needs a path unchanged between two versions reuses one returned entry instead of
  // sealing the same text twice.
  codec::ManifestEntry internal(std::string_view text) {
    return {repo.seal(text), codec::Visibility::internal()};
  }

  // Runs one pass and flattens the written tree for comparison. `omitted` is filled only on
  // success, and `base_commit` matters only to tests with a conflicted path.
  TreePassFiles pass(const codec::Oid& version, const std::optional<git_oid>& start,
                     const std::optional<codec::Oid>& base,
                     std::vector<std::string>* omitted = nullptr,
                     const std::optional<std::string>& base_commit = std::nullopt) {
    // The handle must outlive the call below, because `mirror_pass` gets only the raw tree
    // pointer.
    std::optional<core::GitTree> start_tree;
    if (start) start_tree = git.tree_handle(*start);
    auto made = mirror_pass(repo.handle, git.repo.get(), version,
                            start_tree ? start_tree->get() : nullptr, base_commit, base);
    // A failed pass is reported here and then gives an empty map, so the error text is shown and
    // no absent tree is read.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    if (!made) return {};
    if (omitted != nullptr) *omitted = made->omitted;
    return git.files_of(made->tree.get());
  }
};

// With no start tree and no base, each entry is a change, so this one version shows the whole
// filter: what is written, what is reported as omitted and what is left out without a report.
TEST(MirrorPass, RootVersionKeepsReadableInternalOutsideTickets) {
  TreePassRepo t;
  const codec::Oid secret = t.repo.seal("top secret", codec::Visibility::restricted({"me"}));
  const codec::Oid late = t.repo.seal("later", codec::Visibility::embargoed(99999999999));
  const codec::Oid v = t.version({
      {"a.txt", t.internal("alpha")},
      {"docs\\win.txt", t.internal("windows")},
      {"secret.txt", {secret, codec::Visibility::restricted({"me"})}},
      {"late.txt", {late, codec::Visibility::embargoed(99999999999)}},
      {"world.txt", {t.repo.seal("w"), codec::Visibility::restricted({"@world"})}},
      // A seal narrower than its entry: the entry says Internal, the object is Restricted.
      {"narrow.txt", {secret, codec::Visibility::internal()}},
      {"tickets/t-1", t.internal("ticket")},
  });
  std::vector<std::string> omitted;
  const TreePassFiles files = t.pass(v, std::nullopt, std::nullopt, &omitted);
  // The backslash path comes back as `docs/win.txt`, which shows that manifest separators become
  // directories in git.
  EXPECT_EQ(files, (TreePassFiles{{"a.txt", {"alpha", kTreePassPlain}},
                                  {"docs/win.txt", {"windows", kTreePassPlain}}}));
  // The list is in path order although `secret.txt` was given first. `world.txt` is here because
  // Restricted to `@world` is still not Internal, and `tickets/t-1` is absent because tickets are
  // skipped without being reported.
  EXPECT_EQ(omitted,
            (std::vector<std::string>{"late.txt", "narrow.txt", "secret.txt", "world.txt"}));
}

// Covers an edited, an untouched, a removed, an added and a newly sealed path in one pass, along
// with a changed ticket that must leave no trace in git.
TEST(MirrorPass, OnlyChangedPathsAgainstTheStartTree) {
  TreePassRepo t;
  const codec::ManifestEntry run_old = t.internal("old run");
  const codec::ManifestEntry kept = t.internal("kept as recorded");
  const codec::ManifestEntry gone = t.internal("gone");
  const codec::ManifestEntry ticket_old = t.internal("ticket old");
  const codec::Oid base = t.version(
      {{"run.sh", run_old}, {"kept.txt", kept}, {"gone.txt", gone}, {"tickets/t-1", ticket_old}});
  const codec::Oid secret = t.repo.seal("new secret", codec::Visibility::restricted({"me"}));
  const codec::Oid v = t.version({{"run.sh", t.internal("new run")},
                                  {"kept.txt", kept},
                                  {"new.txt", t.internal("new")},
                                  {"tickets/t-1", t.internal("ticket new")},
                                  {"private.txt", {secret, codec::Visibility::restricted({"me"})}}},
                                 {base});
  // The start tree says what git had; unchanged paths keep it without being read.
  const git_oid start = t.git.tree({{"run.sh", {"old run", kTreePassExecutable}},
                                    {"kept.txt", {"git's copy", kTreePassPlain}},
                                    {"gone.txt", {"gone", kTreePassPlain}},
                                    {"private.txt", {"earlier internal", kTreePassPlain}}});
  std::vector<std::string> omitted;
  const TreePassFiles files = t.pass(v, start, base, &omitted);
  // `run.sh` takes new bytes but keeps the executable mode of the start tree. `kept.txt` still
  // says "git's copy", not the sealed "kept as recorded", so it was not rewritten. `private.txt`
  // is now Restricted, so git keeps its earlier content and the path is reported.
  EXPECT_EQ(files, (TreePassFiles{{"run.sh", {"new run", kTreePassExecutable}},
                                  {"kept.txt", {"git's copy", kTreePassPlain}},
                                  {"new.txt", {"new", kTreePassPlain}},
                                  {"private.txt", {"earlier internal", kTreePassPlain}}}));
  EXPECT_EQ(omitted, (std::vector<std::string>{"private.txt"}));

  // A version equal to its base keeps the start tree as it is.
  const codec::Oid same = t.version(
      {{"run.sh", run_old}, {"kept.txt", kept}, {"gone.txt", gone}, {"tickets/t-1", ticket_old}},
      {base, v});
  std::optional<core::GitTree> start_tree = t.git.tree_handle(start);
  auto made =
      mirror_pass(t.repo.handle, t.git.repo.get(), same, start_tree->get(), std::nullopt, base);
  ASSERT_TRUE(made.has_value());
  // Equal tree ids prove more than equal files: the pass ended on the very tree it started from.
  // The second parent `v` has no effect, as the comparison is with `base` alone.
  EXPECT_TRUE(git_oid_equal(git_tree_id(made->tree.get()), &start));
  EXPECT_TRUE(made->omitted.empty());
}

// Gives `c.txt` a different text in each place it could come from: "mine" in the version, "start"
// in the start tree and "landed" in the base commit.
TEST(MirrorPass, ConflictedPathFromTheBaseTree) {
  TreePassRepo t;
  const codec::Oid base = t.version({{"c.txt", t.internal("before")}, {"d.txt", t.internal("d")}});
  const codec::Oid v =
      t.version({{"c.txt", t.internal("mine")}, {"d.txt", t.internal("d2")}}, {base});
  // Only the path key matters here; the record itself can be empty and the path still counts as
  // conflicted.
  t.repo.handle.engine.conflicts["c.txt"] = core::ConflictRecord{std::nullopt, {}, {}};
  const git_oid start =
      t.git.tree({{"c.txt", {"start", kTreePassPlain}}, {"d.txt", {"d", kTreePassPlain}}});
  // The commit's tree has no `d.txt`, so the "d2" expected below can come only from the version:
  // an unconflicted path ignores this commit.
  const git_oid landed =
      t.git.commit(t.git.tree({{"c.txt", {"landed", kTreePassExecutable}}}), 10, {});

  std::vector<std::string> omitted;
  const TreePassFiles from_main = t.pass(v, start, base, &omitted, MirrorGitRepo::hex(landed));
  EXPECT_EQ(from_main, (TreePassFiles{{"c.txt", {"landed", kTreePassExecutable}},
                                      {"d.txt", {"d2", kTreePassPlain}}}));
  EXPECT_TRUE(omitted.empty());
  // No usable base commit: the start tree's entry stays.
  for (const std::optional<std::string>& commit :
       {std::optional<std::string>(), std::optional<std::string>("nothex"),
        std::optional<std::string>(std::string(40, 'e'))}) {
    // The three values are no commit, text that is not hex, and a well-formed id that names no
    // commit. Each must fall back without failing the pass.
    EXPECT_EQ(t.pass(v, start, base, nullptr, commit).at("c.txt").first, "start");
  }
}

TEST(MirrorPass, UnknownVersionIsRefused) {
  TreePassRepo t;
  codec::Oid unknown;
  unknown.bytes.fill(0x42);
  const auto made =
      mirror_pass(t.repo.handle, t.git.repo.get(), unknown, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(made.has_value());
  // The message quotes the first 8 of the id's bytes, which makes 16 hex digits.
  EXPECT_EQ(made.error().message, "unknown change 4242424242424242");
  EXPECT_EQ(made.error().code, "error");
}

TEST(UnmirroredSignedVersions, SkipsMarkedAndUnsignedAuthored) {
  TreePassRepo t;
  const codec::Oid root = t.version({{"a", t.internal("a")}});
  const codec::Oid marked = t.version({{"a", t.internal("b")}}, {root});
  codec::PublicKey key;
  key.bytes.fill(0x07);
  // Set only now, so `root` and `marked` have no author key while the two versions made after this
  // line have one.
  t.repo.handle.engine.author_key = key;
  const codec::Oid signed_version = t.version({{"a", t.internal("c")}}, {marked});
  codec::Signature signature;
  signature.bytes.fill(0x01);
  ASSERT_TRUE(t.repo.handle.engine.set_signature(signed_version, signature));
  const codec::Oid working = t.version({{"a", t.internal("d")}}, {signed_version});
  const auto listed =
      unmirrored_signed_versions(t.repo.handle, [&](const codec::Oid& id) { return id == marked; });
  // `root` is listed although unsigned, because it has no author key. `marked` is dropped by the
  // predicate, and `working` because it has an author key but no signature.
  EXPECT_EQ(listed, (std::vector<codec::Oid>{root, signed_version}));
  (void)working;
}

// Each version isolates one reason for the answer, with `file` and `ticket` reused so that only
// the intended path differs.
TEST(TouchesTickets, TicketEntriesAgainstEachParent) {
  TreePassRepo t;
  const codec::ManifestEntry file = t.internal("f");
  const codec::ManifestEntry ticket = t.internal("ticket");
  const codec::Oid plain_root = t.version({{"f", file}});
  const codec::Oid ticket_root = t.version({{"f", file}, {"tickets/t-1", ticket}});
  const codec::Oid same =
      t.version({{"f", t.internal("g")}, {"tickets/t-1", ticket}}, {ticket_root});
  const codec::Oid edited =
      t.version({{"f", file}, {"tickets/t-1", t.internal("t2")}}, {ticket_root});
  // The ticket equals the one in `ticket_root` but does not exist in `plain_root`, and a
  // difference from one parent is enough.
  const codec::Oid merged =
      t.version({{"f", file}, {"tickets/t-1", ticket}}, {ticket_root, plain_root});
  codec::Oid absent;
  absent.bytes.fill(0x33);
  const codec::Oid orphan = t.version({{"f", file}}, {absent});
  EXPECT_FALSE(touches_tickets(t.repo.handle, plain_root));
  EXPECT_TRUE(touches_tickets(t.repo.handle, ticket_root));
  EXPECT_FALSE(touches_tickets(t.repo.handle, same));
  EXPECT_TRUE(touches_tickets(t.repo.handle, edited));
  EXPECT_TRUE(touches_tickets(t.repo.handle, merged));
  EXPECT_TRUE(touches_tickets(t.repo.handle, orphan));
  // An unknown version itself answers false, while an unknown parent, as in `orphan`, answers
  // true.
  EXPECT_FALSE(touches_tickets(t.repo.handle, absent));
}

}  // namespace
}  // namespace varn::work
