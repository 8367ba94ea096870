/*
 * Runs ingest_git_main against a real repository and a bare git repository, then checks the
 * manifests, marks, heads, notes and store files the pass leaves behind. IngestBed is the shared
 * fixture: a test seals content into a base version, marks a git commit as standing for it,
 * commits an edit on top, points `refs/heads/main` at the edit and runs the pass. That order
 * matters, because the marks present when the pass starts decide which commits it still has to
 * take in. Refusal cases compare a snapshot taken before the pass with the state after it. The
 * closing tests call the object read, visibility and tree text helpers directly, without a pass.
 */
#include "varn-work/ferry/ingest.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/git_mirror/trailers.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/sync/mirror_objects.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

// Mode of a regular, non-executable file. GitFiles keeps a mode beside each text and is keyed by
// the full path, so `dir/b.bin` describes a nested file.
constexpr std::uint32_t kFile = GIT_FILEMODE_BLOB;
using GitFiles = std::map<std::string, std::pair<std::string, std::uint32_t>>;

// An id with the same value in all 32 bytes, made without storing anything. The tests use it where
// they need an id the store does not hold.
Oid filled_oid(std::uint8_t byte) {
  Oid id{};
  for (std::size_t i = 0; i < 32; ++i) id[i] = byte;
  return id;
}

// Gives each text the plain file mode, so a test can write a tree as path and text pairs.
GitFiles files(const std::map<std::string, std::string>& texts) {
  GitFiles out;
  for (const auto& [path, text] : texts) out[path] = {text, kFile};
  return out;
}

// A repository of the identity "me" (with its keypair) and a bare git repository bound to it as
// the mirror, filled commit by commit with libgit2.
struct IngestBed {
  // Holds the store and identity under test; the base versions and whatever a pass mints land
  // here.
  testing::SignedHistory repo;
  testing::MirrorGitRepo git;
  // Marks, state and identities live here in memory. Tests write to them directly to set up what
  // earlier passes would have left.
  GitMirror mirror;
  // Each pass on this bed adds to the same report, so counts and notes build up if a test runs
  // more than one.
  FerryReport report;
  // Raised before each commit and handed to it: the first commit gets 101, the next 102. The fixed
  // start keeps the value independent of the wall clock.
  std::int64_t clock = 100;

  // Opens a second handle on the bare repository that `git` writes to, so commits made through one
  // are there for the pass to read through the other. EXPECT is used because the fatal ASSERT
  // macros return from the function and cannot stand in a constructor.
  IngestBed() {
    git_repository* opened = nullptr;
    EXPECT_EQ(git_repository_open(&opened, (git.dir.path() / "mirror.git").c_str()), 0);
    mirror.repo.reset(opened);
  }

  // Stores the text as an object and returns an entry recording the same visibility, so the seal
  // and the entry agree at first. A test that needs them to differ overwrites the entry's
  // visibility afterwards.
  codec::ManifestEntry sealed(std::string_view text, const Visibility& visibility,
                              bool published = false) {
    auto address =
        core::seal_or_store(repo.handle.engine, codec::as_bytes(text), visibility, published);
    EXPECT_TRUE(address.has_value());
    return {*address, visibility};
  }
  // A version of no author over the manifest, persisted as a head.
  Oid version(codec::ManifestMap manifest, std::vector<Oid> parents = {},
              std::string message = "base") {
    auto id = core::import_foreign_version(repo.handle.engine,
                                           {std::move(parents), std::move(message), manifest});
    EXPECT_TRUE(id.has_value());
    // Persisting here means a store_files() snapshot taken later already contains the base, so any
    // difference comes from the pass alone.
    EXPECT_TRUE(persist_position(repo.handle));
    return *id;
  }
  // Takes parents as hex ids, first parent first, and returns the new commit's hex id. It does not
  // move git `main`; a commit becomes visible to the pass once set_main points at it or at a
  // descendant.
  std::string commit(const GitFiles& tree, const std::vector<std::string>& parents = {},
                     std::string_view message = "edit made with git") {
    std::vector<git_oid> ids;
    for (const std::string& parent : parents) {
      git_oid id{};
      EXPECT_EQ(git_oid_fromstr(&id, parent.c_str()), 0);
      ids.push_back(id);
    }
    return testing::MirrorGitRepo::hex(git.commit(git.tree(tree), ++clock, ids, message));
  }
  // A commit standing for the version, as an earlier pass would have marked it.
  std::string marked(const GitFiles& tree, const Oid& version,
                     const std::vector<std::string>& parents = {}) {
    // The message carries no trailer, so the mark alone ties this commit to the version.
    const std::string id = commit(tree, parents, "projected");
    core::insert_mark(mirror.marks, id, version, core::MarkOrigin::kVarn);
    return id;
  }
  // A fatal assertion in here ends this helper, not the calling test, which then carries on with
  // `main` where it was.
  void set_main(const std::string& commit) {
    git_oid id{};
    ASSERT_EQ(git_oid_fromstr(&id, commit.c_str()), 0);
    git_reference* ref = nullptr;
    // The 1 is libgit2's force flag: it lets a second call move an existing `main`, which the
    // rollback test relies on.
    ASSERT_EQ(git_reference_create(&ref, git.repo.get(), "refs/heads/main", &id, 1, "t"), 0);
    git_reference_free(ref);
  }
  std::expected<std::optional<MainIngestReport>, CliError> ingest(bool adopt_absent = false) {
    return ingest_git_main(repo.handle, mirror, report, adopt_absent);
  }
  // The single version a successful pass minted.
  Oid ingest_one() {
    auto pass = ingest();
    EXPECT_TRUE(pass.has_value()) << (pass ? "" : pass.error().message);
    // The checks run from the outside in: the expected, then the optional, then the count. Neither
    // an error nor an empty result is dereferenced, and a failed check yields an all-zero id after
    // recording the failure.
    if (!pass || !*pass || (*pass)->ingested.size() != 1) {
      ADD_FAILURE() << "expected one ingested version";
      return {};
    }
    return (*pass)->ingested.front();
  }
  codec::ManifestMap manifest(const Oid& version) const {
    return repo.handle.engine.graph_manifest_or_empty(version);
  }
  // Finds the entry in the version's manifest, then reads its object as the bed's identity. A path
  // the manifest lacks throws from `at`; an object that is missing or unreadable records a failure
  // and gives an empty string.
  std::string content(const Oid& version, const std::string& path) {
    const auto entry = manifest(version).at(path);
    auto read = read_object_for_mirror(repo.handle, entry.address);
    EXPECT_TRUE(read && std::holds_alternative<MirrorObject>(*read));
    if (!read || !std::holds_alternative<MirrorObject>(*read)) return {};
    const codec::Bytes& bytes = std::get<MirrorObject>(*read).bytes;
    return std::string(bytes.begin(), bytes.end());
  }
  // An error while looking up the publication state counts as not published.
  bool published(const codec::ManifestEntry& entry) const {
    return core::object_is_published(repo.handle.engine, entry.address).value_or(false);
  }
  // Returned as a set so that snapshots from before and after a pass compare without regard to
  // order.
  std::set<Oid> heads() const {
    const std::vector<Oid> all = repo.handle.engine.graph_heads();
    return {all.begin(), all.end()};
  }
  // Loaded from the store's files at each call, so it shows what a rollback actually wrote.
  std::set<Oid> abandoned() const { return core::load_abandoned(repo.handle.layout).value(); }
};

// The pass succeeds with an empty optional, which keeps "nothing to do" apart from an error.
TEST(IngestGitMain, NoMainYieldsNothingAndWritesNothing) {
  IngestBed bed;
  const auto before = bed.repo.store_files();
  auto pass = bed.ingest();
  ASSERT_TRUE(pass.has_value());
  EXPECT_FALSE(pass->has_value());
  EXPECT_EQ(bed.repo.store_files(), before);
  EXPECT_TRUE(bed.mirror.marks.by_sha.empty());
}

TEST(IngestGitMain, RootCommitIsAnUnsignedVersionWithItsGitAuthor) {
  IngestBed bed;
  // The explicit length 3 is needed because a string built from the literal alone would stop at
  // its leading NUL. The content check below then proves that binary bytes pass through whole.
  const std::string root =
      bed.commit(files({{"a.txt", "alpha\n"}, {"dir/b.bin", std::string("\0\x01\xff", 3)}}), {},
                 "from git\n\nSigned-off-by: t <t@example.invalid>\n");
  bed.set_main(root);
  auto pass = bed.ingest();
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  ASSERT_TRUE(pass->has_value());
  ASSERT_EQ((*pass)->ingested.size(), 1U);
  const Oid v = (*pass)->ingested.front();
  EXPECT_EQ((*pass)->main_version, v);
  EXPECT_EQ(bed.report.ingested, 1U);
  const core::Engine& engine = bed.repo.handle.engine;
  EXPECT_TRUE(engine.graph_parents(v).empty());
  EXPECT_FALSE(engine.graph_author_key(v));
  EXPECT_FALSE(engine.graph_signature(v));
  // The commit's Signed-off-by trailer is gone and a Git-Author trailer stands in its place. With
  // no author key on the version, the message is what still names the author.
  EXPECT_EQ(engine.graph_description(v), "from git\n\nGit-Author: t <t@example.invalid>");
  EXPECT_EQ(bed.content(v, "a.txt"), "alpha\n");
  EXPECT_EQ(bed.content(v, "dir/b.bin"), std::string("\0\x01\xff", 3));
  EXPECT_FALSE(bed.published(bed.manifest(v).at("a.txt")));
  // The origin separates a commit taken in as git content, kGit, from one that stands for a
  // version already held, kVarn.
  EXPECT_EQ(bed.mirror.marks.by_sha.at(root), std::make_pair(v, core::MarkOrigin::kGit));
  EXPECT_TRUE(bed.heads().contains(v));
}

// A git author line is the pusher's to choose: one naming this identity is not a signature, so
// the version stays unsigned with the author named in its message.
TEST(IngestGitMain, ACommitNamingThisIdentityAsAuthorIsNotSignedAsIt) {
  IngestBed bed;
  ASSERT_TRUE(bed.repo.handle.own_public_key);
  // Maps this identity's own key to the very author line the bed's commits carry. The match
  // therefore exists, and the checks below show that it still earns neither an author key nor a
  // signature.
  bed.mirror.identities[codec::hex_encode(*bed.repo.handle.own_public_key)] =
      "t <t@example.invalid>";
  bed.set_main(bed.commit(files({{"a.txt", "mine\n"}}), {}, "my own edit\n"));
  const Oid v = bed.ingest_one();
  EXPECT_EQ(bed.repo.handle.engine.graph_description(v),
            "my own edit\n\nGit-Author: t <t@example.invalid>");
  EXPECT_FALSE(bed.repo.handle.engine.graph_author_key(v));
  EXPECT_FALSE(bed.repo.handle.engine.graph_signature(v));
}

TEST(IngestGitMain, TrailerCommitsAreOnlyMarked) {
  IngestBed bed;
  // This version has no mark yet, so the trailer commit displaces no earlier projection. The next
  // test covers a version that already has one.
  const Oid held = bed.version({{"a.txt", bed.sealed("one\n", Visibility::internal())}});
  const std::vector<core::Trailer> names{{"Varn-Change-Id", codec::hex_encode(held)}};
  // Its tree differs from the version's: the trailer alone decides.
  const std::string projected =
      bed.commit(files({{"other.txt", "x"}}), {}, core::append_trailers("one", names));
  bed.set_main(projected);
  const auto before = bed.repo.store_files();
  auto pass = bed.ingest();
  ASSERT_TRUE(pass.has_value()) << pass.error().message;
  EXPECT_TRUE((*pass)->ingested.empty());
  EXPECT_EQ((*pass)->main_version, held);
  EXPECT_EQ(bed.report.ingested, 0U);
  EXPECT_EQ(bed.mirror.marks.by_sha.at(projected), std::make_pair(held, core::MarkOrigin::kVarn));
  // Marking alone writes nothing to the store: the new mark lives in the in-memory mirror.
  EXPECT_EQ(bed.repo.store_files(), before);
}

// A trailer is text anyone who can push writes. One naming a version mirrored with another tree
// does not take its place: the commit comes in as git content. One naming work never finalized
// (the draft a review branch carries) is refused.
TEST(IngestGitMain, TrailersThatWouldReplaceAProjectionOrLandADraft) {
  {
    IngestBed bed;
    const Oid held = bed.version({{"a.txt", bed.sealed("one\n", Visibility::internal())}});
    const std::string genuine = bed.marked(files({{"a.txt", "one\n"}}), held);
    const std::vector<core::Trailer> names{{"Varn-Change-Id", codec::hex_encode(held)}};
    // Names `held` in its trailer but adds a file to the tree, while `held` is already marked with
    // the genuine commit.
    const std::string forged = bed.commit(files({{"a.txt", "one\n"}, {"evil.sh", "x"}}), {genuine},
                                          core::append_trailers("one", names));
    bed.set_main(forged);
    auto pass = bed.ingest();
    ASSERT_TRUE(pass.has_value()) << pass.error().message;
    ASSERT_EQ((*pass)->ingested.size(), 1U);
    // Both directions are checked: the version still leads to the genuine commit, and the new
    // commit leads to the version minted for it rather than to `held`.
    EXPECT_EQ(core::mirror_commit_field(bed.mirror.marks, held), genuine);
    EXPECT_EQ(core::version_for_sha(bed.mirror.marks, forged), (*pass)->ingested.front());
    EXPECT_TRUE(bed.manifest((*pass)->ingested.front()).contains("evil.sh"));
  }
  {
    IngestBed bed;
    const Oid base = bed.version({{"a.txt", bed.sealed("one\n", Visibility::internal())}});
    const std::string cbase = bed.marked(files({{"a.txt", "one\n"}}), base);
    std::optional<codec::ChangeId> change;
    const Oid draft = core::add_version(bed.repo.handle.engine,
                                        {{base}, "draft", bed.manifest(base)}, change, {}, {})
                          .value();
    // The draft must have an author key for this case to mean anything: bed.version makes versions
    // of no author, and a trailer naming one of those is accepted in the test above.
    ASSERT_TRUE(bed.repo.handle.engine.graph_author_key(draft));
    const std::vector<core::Trailer> names{{"Varn-Change-Id", codec::hex_encode(draft)}};
    const std::string landed =
        bed.commit(files({{"a.txt", "one\n"}}), {cbase}, core::append_trailers("draft", names));
    bed.set_main(landed);
    auto pass = bed.ingest();
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().message,
              fmt::format("commit {}: names varn change {}, which is unfinalized work — only a "
                          "signed change reaches git main; review work lands through varn, never "
                          "a git merge",
                          landed.substr(0, 12), codec::oid_short_hex(draft)));
    // A refused commit must stay unmarked, or a later pass would take it as already handled.
    EXPECT_FALSE(core::has_mark(bed.mirror.marks, landed));
  }
}

TEST(IngestGitMain, MergeCommitDiffsAgainstItsFirstParentAndKeepsEveryParent) {
  IngestBed bed;
  const auto e = [&](std::string_view text) { return bed.sealed(text, Visibility::internal()); };
  const Oid a = bed.version({{"a.txt", e("a\n")}, {"keep.txt", e("k\n")}});
  const Oid b = bed.version({{"b.txt", e("b\n")}}, {}, "other line");
  const std::string ca = bed.marked(files({{"a.txt", "a\n"}, {"keep.txt", "k\n"}}), a);
  const std::string cb = bed.marked(files({{"b.txt", "b\n"}}), b);
  // Against the first parent, a.txt is changed, b.txt is added and keep.txt is untouched. The
  // second parent's b.txt does not count as already present, so it comes in as an addition.
  const std::string merge = bed.commit(
      files({{"a.txt", "a2\n"}, {"b.txt", "b\n"}, {"keep.txt", "k\n"}}), {ca, cb}, "merge");
  bed.set_main(merge);
  const Oid v = bed.ingest_one();
  EXPECT_EQ(bed.repo.handle.engine.graph_parents(v), (std::vector<Oid>{a, b}));
  const codec::ManifestMap tree = bed.manifest(v);
  // Equal entries mean the same address and visibility: a path outside the diff is carried over
  // from the first parent's manifest.
  EXPECT_EQ(tree.at("keep.txt"), bed.manifest(a).at("keep.txt"));
  EXPECT_EQ(bed.content(v, "a.txt"), "a2\n");
  EXPECT_EQ(bed.content(v, "b.txt"), "b\n");
}

// What the ingest records for one path of the base whose object is sealed as given, when the
// commit's own `.varnattributes` decides the path as given.
TEST(IngestGitMain, ReusesOnlyWhatStaysByteSealAndPublicationEqual) {
  // The first fields describe the base object and the commit; `reused`, `recorded` and `published`
  // are what the new entry must show.
  struct Row {
    const char* name;
    Visibility base_seal;
    bool base_published;
    std::string rules;
    std::string text;
    bool reused;
    Visibility recorded;
    bool published;
  };
  const Visibility internal = Visibility::internal();
  const Visibility mine = Visibility::restricted({"me"});
  // An entry is reused when bytes, seal and effective publication all stay the same. A publishing
  // rule over an unpublished object changes nothing, since a git edit cannot publish what was not
  // published before, so that row reuses. Dropping the rule from a published object does change
  // its publication, so the same bytes are stored anew and unpublished.
  const std::vector<Row> rows = {
      {"unchanged", internal, false, "", "same\n", true, internal, false},
      {"new bytes", internal, false, "", "changed\n", false, internal, false},
      {"Internal to Restricted, same bytes", internal, false, "f.txt restricted=me\n", "same\n",
       false, mine, false},
      {"published rule over an unpublished object", internal, false, "f.txt published\n", "same\n",
       true, internal, false},
      {"published rule over a published object", internal, true, "f.txt published\n", "changed\n",
       false, internal, true},
      {"published object, rule no longer publishes", internal, true, "", "same\n", false, internal,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IngestBed bed;
    const codec::ManifestEntry held = bed.sealed("same\n", row.base_seal, row.base_published);
    const Oid base = bed.version({{"f.txt", held}});
    // git's side differs, so the commit's f.txt is a delta whatever it holds.
    const std::string cbase = bed.marked(files({{"f.txt", "prior\n"}}), base);
    // The rules travel in the same commit as the edit, which shows that the commit's own
    // `.varnattributes` decides and not the parent's.
    std::map<std::string, std::string> next{{"f.txt", row.text}};
    if (!row.rules.empty()) next[".varnattributes"] = row.rules;
    bed.set_main(bed.commit(files(next), {cbase}));
    const Oid v = bed.ingest_one();
    const codec::ManifestEntry got = bed.manifest(v).at("f.txt");
    // An unchanged address stands for reuse. In the Restricted row the bytes match the base, yet
    // the address must differ because the seal does.
    EXPECT_EQ(got.address == held.address, row.reused);
    EXPECT_EQ(got.visibility, row.recorded);
    EXPECT_EQ(bed.published(got), row.published);
    EXPECT_EQ(bed.content(v, "f.txt"), row.text);
  }
}

TEST(IngestGitMain, NewPathUnderAPublishingRuleIsNotPublished) {
  IngestBed bed;
  // A root commit has no base, so r.md has no earlier published object and the matching rule
  // cannot publish it.
  bed.set_main(bed.commit(files({{".varnattributes", "*.md published\n"}, {"r.md", "hi\n"}})));
  const Oid v = bed.ingest_one();
  EXPECT_FALSE(bed.published(bed.manifest(v).at("r.md")));
}

TEST(IngestGitMain, RefusesToDemoteOrClobberWhatVarnSealed) {
  // `seal` is the visibility the object is stored under and `entry` the one the manifest records.
  // Keeping them apart lets a row narrow one side alone.
  struct Row {
    const char* name;
    Visibility seal;
    Visibility entry;
    std::string error;
    bool git_held = true;  // git's parent commit already carries the path
  };
  // Builds the full refusal text; the rows differ just in which side it blames.
  const auto demote = [](std::string_view which) {
    return fmt::format(
        "ingesting secret.txt would demote its visibility — the seal it is stored under and the "
        "entry the tree records are both weighed, and the narrower stands; here {} records it "
        "more narrowly than the ingest would; restore the .varnattributes rule before ferrying",
        which);
  };
  const Visibility mine = Visibility::restricted({"me"});
  // No commit here carries attribute rules, so the ingest would record secret.txt as Internal.
  // Restricted or Embargoed on either side is narrower than that and must stop the pass. The
  // unreadable row and the row new to git get the clobber message instead of the demotion one.
  const std::vector<Row> rows = {
      {"seal only", mine, Visibility::internal(), demote("the seal")},
      {"entry only", Visibility::internal(), mine, demote("the entry")},
      {"both", mine, mine, demote("both")},
      {"embargoed entry", Visibility::internal(), Visibility::embargoed(1), demote("the entry")},
      // The store lost the object: the entry alone is weighed, and still never widened.
      {"object gone", Visibility::internal(), mine, demote("the entry")},
      {"unreadable", Visibility::embargoed(99999999999), Visibility::internal(),
       "git edit would clobber sealed content at secret.txt — the mirror never held this path; "
       "refusing"},
      // Readable, but sealed where git never carried it: a blind overwrite.
      {"new to git", mine, mine,
       "git edit would clobber sealed content at secret.txt — the mirror never held this path; "
       "refusing",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IngestBed bed;
    codec::ManifestEntry held = bed.sealed("secret\n", row.seal);
    held.visibility = row.entry;
    // Swaps in an address that was never stored, so no seal can be found. The case is picked by
    // the row's name: renaming the row without changing this line would turn it off.
    if (std::string_view(row.name) == "object gone") held.address = filled_oid(0x77);
    const Oid base = bed.version({{"secret.txt", held}});
    // With `git_held` false the parent commit lacks secret.txt, so the same edit below becomes an
    // addition instead of a modification.
    const std::string cbase = bed.marked(
        row.git_held ? files({{"a", "a"}, {"secret.txt", "old\n"}}) : files({{"a", "a"}}), base);
    const std::string edit = bed.commit(files({{"a", "a"}, {"secret.txt", "leaked\n"}}), {cbase});
    bed.set_main(edit);
    // Taken after the base is minted, since the base is itself a head; the refused pass must leave
    // exactly this set.
    const std::set<Oid> heads = bed.heads();
    auto pass = bed.ingest();
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().code, "error");
    EXPECT_EQ(pass.error().message, fmt::format("commit {}: {}", edit.substr(0, 12), row.error));
    EXPECT_EQ(bed.heads(), heads);
  }
}

TEST(IngestGitMain, RefusalsOfTheCommitItself) {
  struct Row {
    const char* name;
    GitFiles tree;
    std::string message;
    bool parent;
    std::string error;  // after "commit {12}: "; {full} stands for the whole commit id
  };
  // Four hex digits, where a full id of 32 bytes takes 64.
  const std::string bad_id = "Varn-Change-Id: 1234\n";
  // The first row uses the value "no" to show that the presence of Varn-Provisional is enough to
  // refuse, whatever it says.
  const std::vector<Row> rows = {
      {"provisional with any value", files({{"a", "a"}}), "review\n\nVarn-Provisional: no\n", false,
       "carries Varn-Provisional — a provisional review commit reached the mirrored branch; "
       "review lanes land through varn, never a git merge"},
      {"malformed change id", files({{"a", "a"}}), "x\n\n" + bad_id, false, "{full}"},
      {"a path into the store", files({{".varn/peers", "evil\n"}}), "m", false,
       "unsafe repository path \".varn/peers\": it names a \".varn\" or \".git\" directory"},
      {"unreadable attribute rules",
       files({{".varnattributes", "x.txt sealed-ish\n"}, {"x.txt", "x"}}), "m", false,
       "its .varnattributes cannot be read as rules ("},
      {"unknown parent", files({{"a", "a"}}), "m", true, "parent "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IngestBed bed;
    std::vector<std::string> parents;
    if (row.parent) {
      // A commit the mirror state names as taken in, which the marks do not know.
      parents.push_back(bed.commit(files({{"p", "p"}})));
      // Without this the parent would be one more unmarked commit, and the pass would ingest it
      // instead of refusing.
      bed.mirror.state.git_main = parents.back();
    }
    const std::string commit = bed.commit(row.tree, parents, row.message);
    bed.set_main(commit);
    const auto before = bed.repo.store_files();
    auto pass = bed.ingest();
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().code, "error");
    // This refusal spells out the whole commit id, while the others shorten it to 12 digits.
    if (row.error == "{full}") {
      EXPECT_EQ(pass.error().message, "commit " + commit + ": malformed Varn-Change-Id trailer");
    } else {
      // Compared by prefix because some messages go on with details, such as the parent's id or
      // the rule parser's own text.
      EXPECT_TRUE(
          pass.error().message.starts_with("commit " + commit.substr(0, 12) + ": " + row.error))
          << pass.error().message;
    }
    // Each refusal must come before anything reaches the store, so there is nothing to roll back
    // and no mark is made.
    EXPECT_EQ(bed.repo.store_files(), before);
    EXPECT_TRUE(bed.mirror.marks.by_sha.empty());
  }
}

TEST(IngestGitMain, TicketPathsNeverTravelThroughGit) {
  IngestBed bed;
  const auto e = [&](std::string_view text) { return bed.sealed(text, Visibility::internal()); };
  const Oid base =
      bed.version({{"a.txt", e("a")}, {"tickets/kkkkkkkk/meta", e("m")}, {"tickets/old", e("o")}});
  const std::string cbase = bed.marked(
      files({{"a.txt", "a"}, {"tickets/kkkkkkkk/meta", "m"}, {"tickets/old", "o"}}), base);
  // One ticket change of each kind against the base: meta is modified, tickets/new is added and
  // tickets/old is deleted. The change to a.txt shows that the rest of the commit still comes in.
  const std::string edit = bed.commit(
      files({{"a.txt", "b"}, {"tickets/kkkkkkkk/meta", "forged"}, {"tickets/new", "n"}}), {cbase});
  bed.set_main(edit);
  const Oid v = bed.ingest_one();
  const codec::ManifestMap tree = bed.manifest(v);
  // The base's entry survives the edit, and likewise the deletion of tickets/old has no effect.
  EXPECT_EQ(tree.at("tickets/kkkkkkkk/meta"), bed.manifest(base).at("tickets/kkkkkkkk/meta"));
  EXPECT_TRUE(tree.contains("tickets/old"));
  EXPECT_FALSE(tree.contains("tickets/new"));
  EXPECT_EQ(bed.content(v, "a.txt"), "b");
  // The three paths share a single note, listed in path order, instead of producing one each.
  ASSERT_EQ(bed.report.notes.size(), 1U);
  EXPECT_EQ(bed.report.notes[0],
            "commit " + edit.substr(0, 12) +
                ": left 3 ticket path(s) out of the ingest, since tickets never travel through git "
                "(ADR 0098 §8): tickets/kkkkkkkk/meta, tickets/new, tickets/old");
}

TEST(IngestGitMain, IgnoredPathsStayOutButTheControlFilesComeIn) {
  IngestBed bed;
  // The ignore rules come from the commit being ingested: `build/` drops build/x.o and `*.log`
  // drops a.log, while .varnignore itself is kept.
  bed.set_main(bed.commit(files(
      {{".varnignore", "build/\n*.log\n"}, {"build/x.o", "o"}, {"a.log", "l"}, {"src.c", "c"}})));
  const Oid v = bed.ingest_one();
  std::vector<std::string> paths;
  for (const auto& [path, entry] : bed.manifest(v)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{".varnignore", "src.c"}));
}

TEST(IngestGitMain, AFailureAtTheThirdOfFiveRollsBackTheTwoBeforeIt) {
  IngestBed bed;
  // Each commit removes one file of the base, so the versions reuse the base's objects and their
  // ids follow from parents, message and tree alone.
  codec::ManifestMap base_tree;
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "f" + std::to_string(i);
    base_tree[path] = bed.sealed(path, Visibility::internal());
    texts[path] = path;
  }
  const Oid base = bed.version(base_tree);
  std::vector<std::string> chain{bed.marked(files(texts), base)};
  // chain[0] is the marked base and chain[i + 1] drops file i. The trailer goes in at i == 2, so
  // chain[3] is refused after chain[1] and chain[2] were minted, and chain[4] and chain[5] are not
  // reached.
  for (int i = 0; i < 5; ++i) {
    texts.erase("f" + std::to_string(i));
    chain.push_back(bed.commit(files(texts), {chain.back()},
                               i == 2 ? "bad\n\nVarn-Provisional: true\n" : "drop one"));
  }
  bed.set_main(chain.back());
  const std::set<Oid> heads = bed.heads();
  // A copy, because the pass changes the marks in place and a failure does not restore them.
  const core::MirrorMarks marks = bed.mirror.marks;
  auto pass = bed.ingest();
  ASSERT_FALSE(pass.has_value());
  EXPECT_TRUE(pass.error().message.starts_with("commit " + chain[3].substr(0, 12) + ": carries"));
  EXPECT_EQ(bed.heads(), heads);
  // The marks of the two rolled-back versions are still in memory, which is how the test learns
  // their ids. A caller that carries on after a failure must not keep these marks, as they point
  // at abandoned versions.
  const auto first = core::version_for_sha(bed.mirror.marks, chain[1]);
  const auto second = core::version_for_sha(bed.mirror.marks, chain[2]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(bed.abandoned(), (std::set<Oid>{*first, *second}));
  EXPECT_FALSE(core::has_mark(bed.mirror.marks, chain[4]));

  // Taken in again, as a re-run after the refusal would: the same ids, live again.
  bed.mirror.marks = marks;
  // Stops just short of the refused commit, so this pass covers the two good ones and can succeed.
  bed.set_main(chain[2]);
  auto again = bed.ingest();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ((*again)->ingested, (std::vector<Oid>{*first, *second}));
  // Minting an id again takes it back out of the abandoned set; if it stayed there, a live head
  // would also count as abandoned.
  EXPECT_TRUE(bed.abandoned().empty());
  EXPECT_TRUE(bed.heads().contains(*second));
}

TEST(IngestGitMain, AbsentChangeIsTakenAsFreshContentOrRefusedWithARemote) {
  const Oid missing = filled_oid(0xab);
  const std::vector<core::Trailer> names{{"Varn-Change-Id", codec::hex_encode(missing)}};
  const std::string v = codec::oid_short_hex(missing);
  // `remote` and `adopt` are the inputs. `note` is the expected tail of the report's note, and an
  // empty one marks the row that must be refused.
  struct Row {
    const char* name;
    bool remote;
    bool adopt;
    std::string note;  // empty: refused
  };
  // With no remote the content is adopted even without the flag, because there is nowhere to pull
  // the change from. With a remote, a pull might still bring it, so adoption has to be asked for.
  const std::vector<Row> rows = {
      {"no remote", false, false,
       "is absent and no relay is configured here, so nothing local could fetch it — adopting the "
       "commit's content as a fresh change (#263); git main is unchanged. If it is on a relay, "
       "`varn pull <url>` first and re-run instead."},
      {"a remote", true, false, ""},
      {"a remote and --adopt-absent", true, true,
       "is absent — adopting the commit's content as a fresh change (--adopt-absent, #263); git "
       "main is unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IngestBed bed;
    // An `origin` entry in the store's config is what makes this bed count as having a remote.
    if (row.remote) bed.repo.dir.write(".varn/config", "origin = http://relay.invalid/r\n");
    const std::string commit =
        bed.commit(files({{"a.txt", "landed\n"}}), {}, core::append_trailers("landed", names));
    bed.set_main(commit);
    auto pass = bed.ingest(row.adopt);
    const std::string c = commit.substr(0, 12);
    if (row.note.empty()) {
      ASSERT_FALSE(pass.has_value());
      // A code of its own, unlike the plain "error" of the other refusals, lets a caller recognise
      // this case without parsing the message.
      EXPECT_EQ(pass.error().code, "absent_change");
      EXPECT_EQ(pass.error().message,
                "varn change " + v + " named by commit " + c +
                    " is not in this store.\n  it may simply not have been pulled yet — `varn "
                    "pull`, then re-run. that costs nothing if this store already had it.\n  if "
                    "it is genuinely gone (gc'd after an unadopted land, #263), take the commit's "
                    "content as a fresh change with `varn ferry --adopt-absent`.\n  adopting it "
                    "while the real change is still on a relay mints a duplicate that forks the "
                    "moment it arrives (#1007).");
      continue;
    }
    ASSERT_TRUE(pass.has_value()) << pass.error().message;
    ASSERT_EQ((*pass)->ingested.size(), 1U);
    EXPECT_EQ(bed.report.notes, (std::vector<std::string>{"varn change " + v + " named by commit " +
                                                          c + " " + row.note}));
    // The Varn-Change-Id trailer is left out of the new message, so the fresh version does not
    // claim to be the absent change.
    EXPECT_EQ(bed.repo.handle.engine.graph_description((*pass)->ingested.front()),
              "landed\n\nGit-Author: t <t@example.invalid>");
  }
}

// Unreadable is a successful result holding MirrorObjectNotReadable, while missing is a NotFound
// error. The ingest depends on the difference: an unreadable object refuses the edit as a clobber,
// and a missing one leaves the entry alone to be weighed.
TEST(ReadObjectForMirror, TellsUnreadableFromMissing) {
  IngestBed bed;
  // The bed's identity is "me", so it can open the first object. The second names another holder,
  // and the third is embargoed until a far later reveal time.
  const codec::ManifestEntry mine = bed.sealed("m", Visibility::restricted({"me"}));
  const codec::ManifestEntry theirs = bed.sealed("t", Visibility::restricted({"other"}));
  const codec::ManifestEntry later = bed.sealed("l", Visibility::embargoed(99999999999));
  auto read = read_object_for_mirror(bed.repo.handle, mine.address);
  ASSERT_TRUE(read && std::holds_alternative<MirrorObject>(*read));
  EXPECT_EQ(std::get<MirrorObject>(*read).visibility, Visibility::restricted({"me"}));
  for (const codec::ManifestEntry& closed : {theirs, later}) {
    auto refused = read_object_for_mirror(bed.repo.handle, closed.address);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<MirrorObjectNotReadable>(*refused));
  }
  auto missing = read_object_for_mirror(bed.repo.handle, filled_oid(0x42));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), codec::CodecErrorKind::NotFound);
}

TEST(IngestVisibility, EqualityAndNarrowness) {
  const Visibility internal = Visibility::internal();
  const Visibility ab = Visibility::restricted({"a", "b"});
  const Visibility ba = Visibility::restricted({"b", "a"});
  const Visibility early = Visibility::embargoed(10);
  const Visibility late = Visibility::embargoed(20);
  EXPECT_TRUE(visibility_equal(internal, Visibility::internal()));
  EXPECT_TRUE(visibility_equal(ab, Visibility::restricted({"a", "b"})));
  // The same holders in another order are not equal, yet neither list is narrower than the other.
  // Unequal therefore does not imply narrower in either direction, and callers need both checks.
  EXPECT_FALSE(visibility_equal(ab, ba));
  EXPECT_FALSE(visibility_equal(early, late));
  EXPECT_FALSE(visibility_equal(internal, ab));
  EXPECT_TRUE(visibility_narrower(ab, internal));
  // Embargoed ranks as narrower than Restricted whatever the holders or the reveal time are.
  EXPECT_TRUE(visibility_narrower(early, ab));
  EXPECT_FALSE(visibility_narrower(ab, ba));
  EXPECT_FALSE(visibility_narrower(early, late));
  EXPECT_FALSE(visibility_narrower(internal, early));

  // A rule that publishes leaves the visibility Internal and sets the flag, so `published` has to
  // be read separately. A path that no rule matches gets Internal and no publication.
  const codec::AttributeRules rules =
      codec::parse_attributes("docs/** published\nsecret/** restricted=me\n");
  const RuleVisibility doc = path_rule_visibility(rules, "docs/a.md");
  EXPECT_TRUE(doc.published);
  EXPECT_TRUE(doc.visibility.is_internal());
  const RuleVisibility secret = path_rule_visibility(rules, "secret/k");
  EXPECT_FALSE(secret.published);
  EXPECT_EQ(secret.visibility, Visibility::restricted({"me"}));
  EXPECT_TRUE(path_rule_visibility(rules, "other").visibility.is_internal());
}

TEST(ReadTreeText, OnlyTopLevelUtf8Blobs) {
  testing::MirrorGitRepo git;
  // One entry for each way to miss: bytes that are not valid UTF-8, and a directory whose own
  // .varnignore must not be found in place of the top-level one.
  const git_oid tree_id = git.tree({{".varnignore", {"*.o\n", kFile}},
                                    {"bad", {std::string("\xff\xfe", 2), kFile}},
                                    {"sub/.varnignore", {"deep\n", kFile}}});
  const core::GitTree tree = git.tree_handle(tree_id);
  EXPECT_EQ(read_tree_text(git.repo.get(), tree.get(), ".varnignore"), "*.o\n");
  EXPECT_EQ(read_tree_text(git.repo.get(), tree.get(), "bad"), "");
  // A directory entry is a tree and not a blob. All misses give the same empty string, so a caller
  // cannot tell them from a file that is really empty.
  EXPECT_EQ(read_tree_text(git.repo.get(), tree.get(), "sub"), "");
  EXPECT_EQ(read_tree_text(git.repo.get(), tree.get(), "missing"), "");
}

}  // namespace
}  // namespace varn::work
