/*
 * Pins the view file's exact bytes, its refusals and its age limit, then tries the choice of heads
 * on small version graphs. The graph tests share a fixture whose root holds one file outside
 * `tickets` and one ticket file; each test grows versions over it and reads them with a chosen
 * landed main and position. They check both which heads come back and the two counts, since a
 * version can be refused yet still have to be counted.
 */
#include "varn-ticket/forge_heads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::ticket {
namespace {

using codec::ManifestMap;
using codec::Oid;
using core::testing::oid;
using core::testing::VersionGraph;

codec::Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(ForgeViewFile, WritesExactlyTheFormatAndReadsItBack) {
  // The empty bundle and the one with a line feed inside can only be read back by length. In the
  // expected text "abc0" is the first bundle followed at once by the second one's length.
  const ForgeViewRecord record{"http://127.0.0.1:1/k/x/repo",
                               100,
                               {oid(1), oid(2)},
                               {bytes("abc"), bytes(""), bytes("x\ny")}};
  const std::string want = "varn forge view 1\nurl http://127.0.0.1:1/k/x/repo\nat 100\nheads " +
                           codec::hex_encode(oid(1)) + " " + codec::hex_encode(oid(2)) +
                           "\nbundles 3\n3\nabc0\n3\nx\ny";
  const codec::Bytes written = format_forge_view(record);
  EXPECT_EQ(std::string(written.begin(), written.end()), want);
  EXPECT_EQ(parse_forge_view(written, record.url), record);

  // Empty lists still produce their lines, including the space after "heads".
  const ForgeViewRecord empty{"u", 0, {}, {}};
  const codec::Bytes none = format_forge_view(empty);
  EXPECT_EQ(std::string(none.begin(), none.end()),
            "varn forge view 1\nurl u\nat 0\nheads \nbundles 0\n");
  EXPECT_EQ(parse_forge_view(none, "u"), empty);
}

TEST(ForgeViewFile, AnythingElseIsNoView) {
  const ForgeViewRecord record{"u", 7, {oid(3)}, {bytes("abcd")}};
  const codec::Bytes good = format_forge_view(record);
  const std::string text(good.begin(), good.end());
  const std::string heads = "heads " + codec::hex_encode(oid(3)) + "\n";
  // Replaces the first occurrence only. `from` must occur in the text, or replace throws on the
  // npos that find returns.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Apart from the last two, each case is the good text with a single change, so a refusal can be
  // traced to one rule.
  const std::string cases[] = {
      text.substr(0, text.size() - 1),                      // last bundle a byte short
      text + "x",                                           // a byte over
      with("varn forge view 1", "varn forge view 2"),       // another header
      with("at 7", "at +7"),                                // not a plain number
      with("at 7", "at 18446744073709551616"),              // past 64 bits
      with("bundles 1", "bundles 2"),                       // a bundle that is not there
      with(heads, "heads " + std::string(63, 'a') + "\n"),  // not a key
      with("url u", "url \xff"),                            // not UTF-8
      with("\n4\n", "\n4"),                                 // no line end after a length
      "varn forge view 1",                                  // no line end at all
      "",
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(parse_forge_view(bytes(bad), "u")) << bad;
  }
  // The same bytes are refused under another URL and accepted under their own, which also shows
  // that the cases above fail because of their edits.
  EXPECT_FALSE(parse_forge_view(good, "v"));
  EXPECT_TRUE(parse_forge_view(good, "u"));
}

TEST(ForgeViewFile, FreshForThirtySecondsAndNeverFromTheFuture) {
  EXPECT_TRUE(forge_view_fresh(100, 100));
  // The window includes its end: 130 - 100 is 30 and passes, 131 - 100 is 31 and does not.
  EXPECT_TRUE(forge_view_fresh(100, 130));
  EXPECT_FALSE(forge_view_fresh(100, 131));
  EXPECT_FALSE(forge_view_fresh(101, 100));
}

// Landed main or the position at `base`; forge heads built over it.
struct ForgeHistory : VersionGraph {
  Oid base;
  ForgeHistory() {
    // README stands for everything outside `tickets`; tests edit it to make a version that is not
    // ticket-only.
    base = signed_version({}, tree({{"README", "r"}, {"tickets/kkkkkkkk/meta", "k"}}));
  }
  Oid signed_version(std::vector<Oid> parents, ManifestMap t) {
    const Oid id = version(std::move(parents), "v", std::move(t));
    // The signature is set as a separate step after the version is made; the unsigned case below
    // skips this step.
    EXPECT_TRUE(engine.set_signature(id, codec::Signature{}));
    return id;
  }
  // The parent's tree with the given files set.
  Oid over(const Oid& parent, std::initializer_list<std::pair<std::string, std::string>> files) {
    // Starts from the parent's whole tree, because a path left out would look like a removal and
    // get the head rejected for the wrong reason.
    ManifestMap t = engine.graph_manifest_or_empty(parent);
    for (const auto& [path, plain] : files) t[path] = {text(plain), {}};
    return signed_version({parent}, std::move(t));
  }
  ForgeHeadsRead read(const std::vector<Oid>& heads, std::optional<Oid> landed,
                      std::optional<Oid> position) const {
    // The trusted set holds a single key, so versions by another author are foreign to it.
    return accept_forge_heads(engine, {me}, heads, landed, position);
  }
};

std::vector<Oid> versions_of(const ForgeHeadsRead& read) {
  std::vector<Oid> out;
  // Keeps the order of the accepted heads, which is the order they were passed in, so tests can
  // compare whole vectors.
  for (const ForgeChange& change : read.changes) out.push_back(change.version);
  return out;
}

TEST(AcceptForgeHeads, OnlyHeadsWhoseNewVersionsAreTicketOnlyAndOurs) {
  ForgeHistory h;
  const Oid ticket = h.over(h.base, {{"tickets/llllllll/meta", "l"}});
  // It also adds a ticket file, which does not save it: one path outside `tickets` refuses the
  // whole version.
  const Oid readme = h.over(h.base, {{"README", "r2"}, {"tickets/mmmmmmmm/meta", "m"}});
  const ForgeHeadsRead read = h.read({ticket, readme}, std::nullopt, h.base);
  EXPECT_EQ(versions_of(read), std::vector<Oid>{ticket});
  // The base handed back is the position's manifest, as no landed main was given.
  EXPECT_EQ(read.changes.front().base, h.engine.graph_manifest_or_empty(h.base));
  EXPECT_EQ(read.read_count, 1u);
  EXPECT_EQ(read.not_read_count, 1u);
}

TEST(AcceptForgeHeads, ASharedBadAncestorRejectsEveryHeadOverIt) {
  ForgeHistory h;
  // Both heads are ticket-only themselves, but each walk meets this version. All three are new and
  // none is read, hence 0 and 3.
  const Oid bad = h.over(h.base, {{"src/a", "a"}});
  const Oid one = h.over(bad, {{"tickets/llllllll/meta", "l"}});
  const Oid two = h.over(bad, {{"tickets/mmmmmmmm/meta", "m"}});
  const ForgeHeadsRead read = h.read({one, two}, std::nullopt, h.base);
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.read_count, 0u);
  EXPECT_EQ(read.not_read_count, 3u);
}

TEST(AcceptForgeHeads, AGoodHeadSharingGoodVersionsWithARejectedOneIsRead) {
  ForgeHistory h;
  const Oid shared = h.over(h.base, {{"tickets/llllllll/meta", "l"}});
  const Oid good = h.over(shared, {{"tickets/llllllll/c/0000000000000001", "c"}});
  const Oid bad = h.over(shared, {{"README", "r2"}});
  // The rejected head goes first, to show that its walk does not spoil the shared version. The
  // good head then reaches itself and the shared one, so 2 of the 3 new versions are read.
  const ForgeHeadsRead read = h.read({bad, good}, std::nullopt, h.base);
  EXPECT_EQ(versions_of(read), std::vector<Oid>{good});
  EXPECT_EQ(read.read_count, 2u);
  EXPECT_EQ(read.not_read_count, 1u);
}

TEST(AcceptForgeHeads, AHeadThePositionAlreadyReachesCountsNowhere) {
  ForgeHistory h;
  const Oid later = h.over(h.base, {{"tickets/llllllll/meta", "l"}});
  // The head is an ancestor of the position, so it is held already and never becomes a new
  // version.
  const ForgeHeadsRead read = h.read({h.base}, std::nullopt, later);
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.read_count, 0u);
  EXPECT_EQ(read.not_read_count, 0u);
}

// Landing the head would bring the position's own README edit into main with it.
TEST(AcceptForgeHeads, AHeadBuiltOnThePositionsUnlandedChangeOutsideTicketsIsRejected) {
  ForgeHistory h;
  const Oid unlanded = h.over(h.base, {{"README", "mine"}});
  const Oid head = h.over(unlanded, {{"tickets/llllllll/meta", "l"}});
  // The position reaches the README edit, so only the head is new, and its own change is
  // ticket-only. It is the comparison with landed main that refuses it: README is "r" there and
  // "mine" in the head.
  const ForgeHeadsRead read = h.read({head}, h.base, unlanded);
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.not_read_count, 1u);
  // Read over the position alone, the same head changes nothing outside tickets.
  EXPECT_EQ(versions_of(h.read({head}, std::nullopt, unlanded)), std::vector<Oid>{head});
}

TEST(AcceptForgeHeads, WithoutABaseEveryTicketFileIsNew) {
  ForgeHistory h;
  const Oid root = h.signed_version({}, h.tree({{"tickets/llllllll/meta", "l"}}));
  const ForgeHeadsRead read = h.read({root}, std::nullopt, std::nullopt);
  // An assertion that stops the test, since the next line takes the front of the list.
  ASSERT_EQ(versions_of(read), std::vector<Oid>{root});
  EXPECT_TRUE(read.changes.front().base.empty());
  // A root that also holds README changes main outside tickets against the empty base.
  EXPECT_TRUE(h.read({h.base}, std::nullopt, std::nullopt).changes.empty());
}

TEST(AcceptForgeHeads, UnsignedForeignAndMissingVersionsAreNotRead) {
  ForgeHistory h;
  // All three heads carry this same tree, which only adds a ticket file to the base, so its
  // content is not why they are refused.
  ManifestMap t = h.engine.graph_manifest_or_empty(h.base);
  t["tickets/llllllll/meta"] = {h.text("l"), {}};
  const Oid unsigned_head = h.version({h.base}, "u", t);
  const Oid foreign = h.foreign_version({h.base}, "f", t);
  // Signed as well, so that a missing signature cannot be the reason it is refused.
  ASSERT_TRUE(h.engine.set_signature(foreign, codec::Signature{}));
  const Oid on_missing = h.signed_version({oid(77)}, t);
  const ForgeHeadsRead read = h.read({unsigned_head, foreign, on_missing}, std::nullopt, h.base);
  EXPECT_TRUE(read.changes.empty());
  // Three heads and the absent parent oid(77), which is counted although the graph does not hold
  // it.
  EXPECT_EQ(read.not_read_count, 4u);
}

}  // namespace
}  // namespace varn::ticket
