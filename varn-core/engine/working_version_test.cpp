#include "varn-core/engine/working_version.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::CodecErrorKind;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;

// A working tree in memory: path to bytes and visibility.
struct Disk {
  std::map<std::string, std::pair<std::string, Visibility>> files;
  std::set<std::string> published;  // paths the rules publish
  std::vector<WorkingFile> list() const {
    std::vector<WorkingFile> out;
    for (const auto& [path, file] : files) {
      out.push_back({path, codec::crypto::blake3(codec::as_bytes(file.first)), file.second,
                     published.contains(path)});
    }
    return out;
  }
};

struct Recorder {
  Engine engine = engine_for_new_store("/nonexistent-root", "me");
  Disk disk;
  std::uint64_t now = 0;
  std::vector<std::size_t> sealed;  // indexes the recording asked bytes for

  codec::CodecResult<Oid> record(std::optional<Oid> base, std::optional<Oid> replaced,
                                 std::string description = "d",
                                 std::vector<std::string> allowed = {},
                                 std::optional<codec::ChangeId> pending = std::nullopt) {
    const std::vector<WorkingFile> files = disk.list();
    std::vector<std::string> contents;
    for (const auto& [_, file] : disk.files) contents.push_back(file.first);
    std::mutex lock;
    WorkingVersionRequest request;
    request.base = base;
    request.replaced = replaced;
    request.files = files;
    request.bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
      std::lock_guard guard(lock);
      sealed.push_back(index);
      return codec::Bytes(contents[index].begin(), contents[index].end());
    };
    request.description = std::move(description);
    request.allowed_demotions = allowed;
    request.now = now;
    request.pending_change = pending;
    return write_working_version(engine, request);
  }
  ManifestMap manifest(const Oid& id) const { return *engine.graph_manifest(id); }
  std::string plain(const Oid& address) const {
    auto bytes = read_content(ReadView{engine, 0}, address, "me").value();
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST(WriteWorkingVersion, UnchangedContentKeepsItsObjectAndOnlyNewContentIsSealed) {
  Recorder r;
  r.engine.author_key = codec::PublicKey{};
  r.disk.files = {{"a.txt", {"one", {}}}, {"b.txt", {"two", {}}}};
  const Oid first = r.record(std::nullopt, std::nullopt, "first").value();
  EXPECT_EQ(r.sealed.size(), 2u);
  const ManifestMap before = r.manifest(first);
  EXPECT_EQ(r.plain(before.at("a.txt").address), "one");

  // Recording again over the first as base: b changed, c is new, a kept its object.
  r.sealed.clear();
  r.disk.files["b.txt"].first = "two, edited";
  r.disk.files["c.txt"] = {"three", {}};
  const Oid second = r.record(first, std::nullopt).value();
  const ManifestMap after = r.manifest(second);
  EXPECT_EQ(after.at("a.txt").address, before.at("a.txt").address);
  EXPECT_NE(after.at("b.txt").address, before.at("b.txt").address);
  EXPECT_EQ(r.plain(after.at("b.txt").address), "two, edited");
  EXPECT_EQ(r.sealed.size(), 2u);
  EXPECT_EQ(r.engine.graph_parents(second), std::vector<Oid>{first});

  // Every recorded path is in the materialized record, so materializing it rewrites nothing.
  EXPECT_EQ(paths_already_on_disk(r.engine, second), (PathSet{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(materialized_address(r.engine.materialized.at("b.txt")), after.at("b.txt").address);
}

TEST(WriteWorkingVersion, ReplacingTheWorkingVersionKeepsItsChangeAndParents) {
  Recorder r;
  r.engine.author_key = codec::PublicKey{};
  r.disk.files = {{"a", {"x", {}}}};
  const Oid base = r.record(std::nullopt, std::nullopt, "base").value();
  const auto pending = codec::mint_change_id();
  r.disk.files["a"].first = "y";
  // The first working version carries the pending change id.
  const Oid w1 = r.record(base, std::nullopt, "w1", {}, pending).value();
  EXPECT_EQ(r.engine.graph_change_id(w1), pending);

  r.disk.files["a"].first = "z";
  const Oid w2 = r.record(std::nullopt, w1, "w2").value();
  EXPECT_EQ(r.engine.graph_change_id(w2), pending);
  EXPECT_EQ(r.engine.graph_parents(w2), std::vector<Oid>{base});
  EXPECT_EQ(r.engine.graph_node(w1), nullptr);
  EXPECT_EQ(r.engine.graph_heads(), std::vector<Oid>{w2});
}

TEST(WriteWorkingVersion, RefusesDemotionsUnlessAllowed) {
  Recorder r;
  r.disk.files = {{"secret", {"s", Visibility::restricted({"me"})}}, {"plain", {"p", {}}}};
  const Oid base = r.record(std::nullopt, std::nullopt).value();
  r.disk.files["secret"].second = Visibility::internal();
  auto refused = r.record(base, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CodecErrorKind::Demotion);
  EXPECT_EQ(r.engine.graph_heads(), std::vector<Oid>{base});  // nothing recorded
  auto allowed = r.record(base, std::nullopt, "d", {"secret"});
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(r.manifest(*allowed).at("secret").visibility.is_internal());
}

// Judged by who can read each seal at the recording's time, not by the tier's name.
TEST(WriteWorkingVersion, RefusesEveryWideningOfItsReadersUnlessAllowed) {
  struct Case {
    const char* what;
    Visibility recorded;
    Visibility now;
    bool published;
    bool refused;
  };
  const Visibility mine = Visibility::restricted({"me"});
  const std::vector<Case> cases = {
      {"to an embargo already past", mine, Visibility::embargoed(50), false, true},
      {"to an embargo still running", mine, Visibility::embargoed(500), false, false},
      {"to every identity", mine, Visibility::restricted({"me", "*"}), false, true},
      {"to one more holder", mine, Visibility::restricted({"me", "bob"}), false, true},
      {"to the world", mine, Visibility::restricted({"me", "@world"}), false, true},
      {"to published", mine, Visibility::internal(), true, true},
      {"to fewer holders", Visibility::restricted({"me", "bob"}), mine, false, false},
      {"a running embargo opened early", Visibility::embargoed(500), Visibility::embargoed(50),
       false, true},
      {"a past embargo dropped", Visibility::embargoed(50), Visibility::internal(), false, false},
      {"internal published", Visibility::internal(), Visibility::internal(), true, true},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.now = 100;
    r.disk.files = {{"f", {"s", c.recorded}}};
    const Oid base = r.record(std::nullopt, std::nullopt).value();
    r.disk.files["f"].second = c.now;
    if (c.published) r.disk.published.insert("f");
    auto recorded = r.record(base, std::nullopt);
    EXPECT_EQ(!recorded, c.refused) << c.what;
    if (!recorded) {
      EXPECT_EQ(recorded.error().kind(), CodecErrorKind::Demotion) << c.what;
      // (Content under a running embargo is not this test's: past the gate it cannot be opened.)
      if (!c.recorded.is_embargoed()) {
        EXPECT_TRUE(r.record(base, std::nullopt, "d", {"f"})) << c.what;
      }
    }
  }
}

// Content already published reaches no one new when it is published again with new bytes.
TEST(WriteWorkingVersion, RepublishingIsNoWidening) {
  Recorder r;
  r.disk.files = {{"f", {"one", {}}}};
  r.disk.published.insert("f");
  const Oid first = r.record(std::nullopt, std::nullopt).value();
  r.disk.files["f"].first = "two";
  EXPECT_TRUE(r.record(first, std::nullopt));
}

TEST(WriteWorkingVersion, ContentOthersHoldIsCarriedAndNeverOverwritten) {
  Recorder r;
  const Oid theirs =
      seal_and_store(r.engine, codec::as_bytes("bob's"), Visibility::restricted({"bob"})).value();
  const Oid mine =
      seal_and_store(r.engine, codec::as_bytes("mine"), Visibility::internal()).value();
  ManifestMap tree;
  tree.emplace("bob.txt", ManifestEntry{theirs, Visibility::restricted({"bob"})});
  tree.emplace("mine.txt", ManifestEntry{mine, Visibility::internal()});
  tree.emplace("never.txt", ManifestEntry{mine, Visibility::internal()});
  const Oid base = add_version_default(r.engine, {{}, "base", tree}).value();
  r.engine.never_materialized_paths = {"never.txt"};

  // Neither bob's file nor the never-written one is on disk: both are carried, not removed.
  r.disk.files = {{"mine.txt", {"mine", {}}}};
  const Oid kept = r.record(base, std::nullopt).value();
  EXPECT_EQ(r.manifest(kept), tree);

  // A file written where this identity cannot read the recorded content is refused.
  r.disk.files["bob.txt"] = {"overwrite", Visibility::restricted({"bob"})};
  auto refused = r.record(base, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().backend_message(),
            "sealed content exists at bob.txt; cannot overwrite content you can't see — move "
            "that file out of the working tree, or run `varn surface --force`, which moves every "
            "such file aside into .varn/set-aside/ (and also rewrites files holding edits no "
            "change records)");
}

// Content sealed here under a running embargo stays the author's to compare: its key waits in
// this escrow, so a later capture keeps the unchanged file and records an edit, while content
// embargoed elsewhere (no key here) is still refused.
TEST(WriteWorkingVersion, OwnEmbargoedContentCanBeRecapturedBeforeItReveals) {
  Recorder r;
  r.engine.object_digests = ObjectDigests::from_records({});
  const Visibility later = Visibility::embargoed(5000);
  r.disk.files = {{"launch.md", {"soon", later}}, {"plain", {"p", {}}}};
  const Oid first = r.record(std::nullopt, std::nullopt).value();
  const Oid sealed = r.manifest(first).at("launch.md").address;

  // Each verb starts without the record of what it wrote to the disk.
  r.engine.materialized.clear();
  r.disk.files["plain"].first = "q";
  r.sealed.clear();
  const Oid second = r.record(first, std::nullopt).value();
  EXPECT_EQ(r.manifest(second).at("launch.md").address, sealed);
  EXPECT_EQ(r.sealed.size(), 1u);  // only `plain`

  r.disk.files["launch.md"].first = "sooner";
  const Oid third = r.record(second, std::nullopt).value();
  EXPECT_NE(r.manifest(third).at("launch.md").address, sealed);

  // Without the escrowed key the same object is someone else's embargo.
  r.engine.escrow.clear();
  r.engine.materialized.clear();
  r.disk.files["launch.md"].first = "soon";
  auto refused = r.record(first, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().backend_message(),
            "sealed content exists at launch.md; cannot overwrite content you can't see — move "
            "that file out of the working tree, or run `varn surface --force`, which moves every "
            "such file aside into .varn/set-aside/ (and also rewrites files holding edits no "
            "change records)");
}

TEST(WriteWorkingVersion, StaleCopiesKeepWhatThePositionRecordsAndMovesKeepTheirObject) {
  Recorder r;
  r.disk.files = {{"pulled", {"old bytes", {}}}, {"moved", {"content", {}}}};
  const Oid base = r.record(std::nullopt, std::nullopt).value();
  const Oid pulled = r.manifest(base).at("pulled").address;
  const Oid moved = r.manifest(base).at("moved").address;
  // The disk still shows the pre-ingest bytes of `pulled`: not an edit.
  r.engine.stale_disk_paths["pulled"] = {codec::crypto::blake3(codec::as_bytes("new bytes")),
                                         codec::Oid{}};
  r.disk.files["pulled"].first = "new bytes";
  r.disk.files.erase("moved");
  r.disk.files["renamed"] = {"content", {}};
  r.sealed.clear();
  const Oid next = r.record(base, std::nullopt).value();
  const ManifestMap manifest = r.manifest(next);
  EXPECT_EQ(manifest.at("pulled").address, pulled);
  EXPECT_EQ(manifest.at("renamed").address, moved);
  EXPECT_FALSE(manifest.contains("moved"));
  EXPECT_TRUE(r.sealed.empty());

  // A new tier is new content: it is sealed again for its new readers.
  r.disk.files["renamed"].second = Visibility::restricted({"me", "bob"});
  const Oid resealed = r.record(next, std::nullopt).value();
  EXPECT_NE(r.manifest(resealed).at("renamed").address, moved);
}

}  // namespace
}  // namespace varn::core
