/*
 * Exercises the bookkeeping helpers on small hand-built graphs, marks and manifest maps. The graph
 * tests build on HistoryGraph, whose handle serves as the workspace, and take fixed ids from vid
 * so that expected results can be written out. The mark_abandoned tests also look at what reaches
 * the disk. Each test makes its own fixture and none depends on another having run. Table tests
 * print the case's name or input text on failure.
 */
#include "varn-work/ferry/bookkeeping.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using testing::vid;

// a <- b <- c, and a <- d on another line.
struct LineageGraph : testing::HistoryGraph {
  // Members are initialised in declaration order, so a node must be declared after its parents.
  // The finished graph has two heads, c and d.
  codec::Oid a = node(vid(0x0a), {});
  codec::Oid b = node(vid(0x0b), {.parents = {a}});
  codec::Oid c = node(vid(0x0c), {.parents = {b}});
  codec::Oid d = node(vid(0x0d), {.parents = {a}});
};

TEST(MirrorBookkeeping, OnMainLineageDropsPAndItsDescendants) {
  LineageGraph g;
  // Shuffled on purpose: the expected lists below follow this order, which shows that the filter
  // keeps the input's order and not the graph's.
  const std::vector<codec::Oid> all = {g.d, g.c, g.a, g.b};
  struct Case {
    const char* name;
    codec::Oid p;
    std::vector<codec::Oid> expected;
  };
  // With P = b, c goes because it descends from b, while d stays because it only shares the
  // ancestor a. An id outside the graph is reached by nothing, so the whole list stays.
  const std::vector<Case> cases = {
      {"P in the middle", g.b, {g.d, g.a}},
      {"P a tip", g.c, {g.d, g.a, g.b}},
      {"P the root", g.a, {}},
      {"P unknown", vid(0xee), all},
  };
  for (const Case& c : cases)
    EXPECT_EQ(on_main_lineage(g.handle.engine, all, c.p), c.expected) << c.name;
}

TEST(MirrorBookkeeping, GenerationsCountFromTheGraphsRoots) {
  LineageGraph g;
  const codec::Oid shallow = g.node(vid(0x0e), {.parents = {vid(0x99)}});  // parent not held
  // The parent of generation 1 is listed before the one of generation 2, so counting from the
  // first parent would give 2 instead of 3.
  const codec::Oid merge = g.node(vid(0x0f), {.parents = {g.d, g.c}});
  const auto generations = graph_versions_by_change(g.handle.engine);
  // Comparing whole maps also proves that the parent not held, 0x99, gets no entry of its own.
  const std::map<codec::Oid, std::uint64_t> expected = {{g.a, 0}, {g.b, 1},     {g.c, 2},
                                                        {g.d, 1}, {shallow, 0}, {merge, 3}};
  EXPECT_EQ(generations, expected);
}

TEST(MirrorBookkeeping, EntryDiffersOutsideTicketsOnly) {
  const codec::Oid x = vid(0x01);
  const codec::Oid y = vid(0x02);
  const auto entry = [](const codec::Oid& address, codec::Visibility visibility) {
    return codec::ManifestEntry{address, std::move(visibility)};
  };
  const codec::Visibility internal = codec::Visibility::internal();
  struct Case {
    const char* name;
    std::string path;
    // nullopt stands for a path absent from that map.
    std::optional<codec::ManifestEntry> a;
    std::optional<codec::ManifestEntry> b;
    bool expected;
  };
  // The seal rows keep the address at x, so only the visibility can make the difference. The last
  // three rows probe the ticket boundary: below the directory, the bare name, and a name that
  // merely shares its first letters.
  const std::vector<Case> cases = {
      {"both absent", "f", std::nullopt, std::nullopt, false},
      {"equal", "f", entry(x, internal), entry(x, internal), false},
      {"only in one", "f", entry(x, internal), std::nullopt, true},
      {"only in the other", "f", std::nullopt, entry(x, internal), true},
      {"another address", "f", entry(x, internal), entry(y, internal), true},
      {"another tier", "f", entry(x, internal), entry(x, codec::Visibility::restricted({"alice"})),
       true},
      {"another reveal time", "f", entry(x, codec::Visibility::embargoed(10)),
       entry(x, codec::Visibility::embargoed(11)), true},
      {"holders in another order", "f", entry(x, codec::Visibility::restricted({"a", "b"})),
       entry(x, codec::Visibility::restricted({"b", "a"})), true},
      {"one holder more", "f", entry(x, codec::Visibility::restricted({"a"})),
       entry(x, codec::Visibility::restricted({"a", "a"})), true},
      {"under tickets/, differing", "tickets/t1/state", entry(x, internal), entry(y, internal),
       false},
      {"tickets itself, only in one", "tickets", entry(x, internal), std::nullopt, false},
      {"a name that only starts like tickets", "tickets.md", entry(x, internal), entry(y, internal),
       true},
  };
  for (const Case& c : cases) {
    codec::ManifestMap a;
    codec::ManifestMap b;
    // Each map holds at most this one path, so the answer cannot come from another entry.
    if (c.a) a.emplace(c.path, *c.a);
    if (c.b) b.emplace(c.path, *c.b);
    EXPECT_EQ(entry_differs_outside_tickets(c.path, a, b), c.expected) << c.name;
  }
}

TEST(MirrorBookkeeping, MarkAbandonedOfNothingWritesNothing) {
  LineageGraph g;
  const std::filesystem::path abandoned = core::abandoned_path(g.handle.layout);
  // Taken before the call, as the reference for the comparison at the end.
  const std::vector<codec::Oid> heads = g.handle.engine.graph_heads();
  ASSERT_TRUE(mark_abandoned(g.handle, {}).has_value());
  // The file does not exist at all, which shows that the early return came before the save.
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_EQ(g.handle.engine.graph_heads(), heads);
}

TEST(MirrorBookkeeping, MarkAbandonedRetiresHeadsIntoTheSavedSet) {
  LineageGraph g;
  // Stores a position in which c and d are the heads, so the reopened copy can show d alone only
  // if mark_abandoned persists its own change.
  ASSERT_TRUE(persist_position(g.handle).has_value());
  // Parent before child, the order that the backward walk in mark_abandoned relies on.
  const std::vector<codec::Oid> ingested = {g.b, g.c};
  ASSERT_TRUE(mark_abandoned(g.handle, ingested).has_value());
  EXPECT_EQ(core::load_abandoned(g.handle.layout).value(), (std::set<codec::Oid>{g.b, g.c}));
  // Last first: c leaves the heads, b becomes one again and then leaves too.
  EXPECT_EQ(g.handle.engine.graph_heads(), std::vector<codec::Oid>{g.d});
  // The checks above read the engine that made the change; this one opens the workspace again to
  // see what was stored.
  auto reopened = reopen_workspace_copy(g.handle);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // a does not come back as a head, because d still descends from it.
  EXPECT_EQ(reopened->engine.graph_heads(), std::vector<codec::Oid>{g.d});
}

TEST(MirrorBookkeeping, ParentsMapThroughTheMarksInGitOrder) {
  core::MirrorMarks marks;
  const std::string c1(40, '1');
  const std::string ca(40, 'a');
  // The two marks differ in origin, and both must map: the lookup does not choose by who made the
  // commit.
  core::insert_mark(marks, c1, vid(0x01), core::MarkOrigin::kVarn);
  core::insert_mark(marks, ca, vid(0x0a), core::MarkOrigin::kGit);
  // Upper case, and the reverse of the order in which the marks were inserted. The expected 0x0a,
  // 0x01 therefore proves both the lower-casing and that parent order decides.
  const std::vector<std::string> parents = {std::string(40, 'A'), c1};
  const ParentVersions mapped = parent_versions_of_commit(parents, marks);
  EXPECT_EQ(mapped.versions, (std::vector<codec::Oid>{vid(0x0a), vid(0x01)}));
  EXPECT_FALSE(mapped.missing);
  // A parent without a mark sets the flag but does not discard the known one.
  const std::vector<std::string> one_unknown = {c1, std::string(40, '9')};
  const ParentVersions partly = parent_versions_of_commit(one_unknown, marks);
  EXPECT_EQ(partly.versions, std::vector<codec::Oid>{vid(0x01)});
  EXPECT_TRUE(partly.missing);
  // A root commit has no parents, so none can be missing.
  EXPECT_FALSE(parent_versions_of_commit({}, marks).missing);
}

TEST(MirrorBookkeeping, VersionsNamedAreSignedAndKeyedByChange) {
  testing::HistoryGraph g;
  const codec::PublicKey author = codec::IdentityKeypair::generate().public_key;
  const codec::Oid signed_change =
      g.node(vid(0x01), {.change = testing::cid(0x0c), .author = author});
  const codec::Oid signed_bare = g.node(vid(0x02), {.author = author});
  // Shares its change id with signed_change but has neither author nor signature, so a lookup by
  // that id must pass over it.
  const codec::Oid unsigned_change = g.node(vid(0x03), {.change = testing::cid(0x0c)});
  const codec::Oid other_change =
      g.node(vid(0x04), {.change = testing::cid(0x0d), .author = author});
  // A default-constructed signature is enough, as versions_named asks only whether one is present
  // and does not verify it. unsigned_change is left out of this list deliberately.
  for (const codec::Oid& v : {signed_change, signed_bare, other_change})
    ASSERT_TRUE(g.handle.engine.set_signature(v, codec::Signature{}));
  const std::vector<codec::Oid> all = {signed_change, signed_bare, unsigned_change, other_change};
  EXPECT_EQ(versions_named(g.handle.engine, all, codec::hex_encode(testing::cid(0x0c))),
            std::vector<codec::Oid>{signed_change});
  // This version has no change id, so its own id serves as its name.
  EXPECT_EQ(versions_named(g.handle.engine, all, codec::hex_encode(signed_bare)),
            std::vector<codec::Oid>{signed_bare});
  // Nothing matches, because signed_change goes by its change id and not by its version id.
  EXPECT_EQ(versions_named(g.handle.engine, all, codec::hex_encode(signed_change)),
            std::vector<codec::Oid>{});
}

TEST(MirrorBookkeeping, SignerLineAndCommitSignature) {
  EXPECT_EQ(allowed_signer_line(nullptr, "alice"), std::nullopt);
  EXPECT_EQ(
      sign_commit_buffer(nullptr, "tree 0\n"),
      std::unexpected(std::string("no identity keypair — run `varn keygen` to generate one")));
  // The key is new on every run, so the checks below compare only the fixed start and end of the
  // texts.
  const codec::IdentityKeypair keypair = codec::IdentityKeypair::generate();
  const auto line = allowed_signer_line(&keypair, "alice");
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAA")) << *line;
  EXPECT_TRUE(line->ends_with(" alice@varn.invalid")) << *line;
  // Only the armour's first line is checked here; the signature itself is not verified.
  const auto signature = sign_commit_buffer(&keypair, "tree 0\n\nsubject\n");
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_TRUE(signature->starts_with("-----BEGIN SSH SIGNATURE-----")) << *signature;
}

TEST(MirrorBookkeeping, SmallPathAndMessageRoutines) {
  const struct {
    std::string_view text;
    std::filesystem::path expected;
  } paths[] = {
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "./a/b"},
      {"a/../b", "a/../b"},
      {"/x/./y", "/x/y"},
      {".", "."},
      {"", ""},
      {"../a", "../a"},
  };
  // Path equality goes component by component, so `a//b` would equal `a/b` even if left alone. The
  // trailing slash in that row is what counts, since it would show up as an extra empty component.
  for (const auto& p : paths) EXPECT_EQ(native_path(p.text), p.expected) << p.text;

  std::vector<std::string> tickets;
  EXPECT_TRUE(note_ticket_path(tickets, "tickets/t1/state"));
  EXPECT_TRUE(note_ticket_path(tickets, "tickets"));
  EXPECT_FALSE(note_ticket_path(tickets, "tickets.md"));
  // A `tickets` directory deeper down does not count; only the first component does.
  EXPECT_FALSE(note_ticket_path(tickets, "src/tickets/x"));
  // The refused paths left no trace, and the accepted ones stand in call order.
  EXPECT_EQ(tickets, (std::vector<std::string>{"tickets/t1/state", "tickets"}));

  // The 40-digit commit is cut to 12 characters, while the parent appears in its 16-digit short
  // form.
  EXPECT_EQ(unloadable_parent_error(std::string(40, 'f'), vid(0xab)),
            "commit ffffffffffff: mapped varn parent ab00000000000000 has no loadable tree — "
            "refusing to mint a delta-only change that would read as a tree wipe (#307); if the "
            "parent was pruned, delete .varn/git-mirror/marks to rebuild the spine from trailers");

  const CliError primary = cli_error("ingest failed", "git_mirror");
  // The empty braces make a successful result, so the primary error must come back unchanged.
  const CliError kept = with_rollback_failure(primary, {});
  EXPECT_EQ(kept.message, "ingest failed");
  EXPECT_EQ(kept.code, "git_mirror");
  // The roll-back error is made without the `git_mirror` code, so the last check shows that the
  // primary's code survives the joining of the messages.
  const CliError both =
      with_rollback_failure(primary, std::unexpected(cli_error("write abandoned: disk full")));
  EXPECT_EQ(both.message,
            "ingest failed\n(rolling back this pass's ingested changes also failed: write "
            "abandoned: disk full)");
  EXPECT_EQ(both.code, "git_mirror");
}

}  // namespace
}  // namespace varn::work
