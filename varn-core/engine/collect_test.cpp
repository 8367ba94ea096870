/*
 * Checks that a collection deletes only what nothing keeps and that its dry run predicts the real
 * run. The early tests drive the sweep and pack functions directly on a bare objects directory,
 * with file times set by hand because age decides what may go. The later ones write a small store
 * to disk, load an engine from it, and compare the live set and a whole collection against objects
 * whose fate is known. The last test needs no files: it covers the refusal on a narrowed hold and
 * the recording of deposits.
 */
#include "varn-core/engine/collect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-core/engine/load.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::node;
using testing::oid;
using testing::sealed;
using testing::sealed_in_bucket;
using testing::TempDir;
using testing::write_bytes;

// The length is passed because the literal holds NUL bytes; built from the pointer alone, the
// string would end after its first byte.
const std::string kEmptyRecord("\x0e\0\0\0\0\0", 6);
constexpr std::uint64_t kDay = 86400;

// Sets a file's modification time to `seconds` since the epoch.
void age(const fs::path& path, std::int64_t seconds) {
  // File times count from the file clock's own epoch, so seconds since the Unix epoch have to be
  // converted through the system clock.
  const auto when =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  fs::last_write_time(path, when);
}

// fresh_loose_cutoff takes no time argument, so loose files are aged relative to the real clock.
// sweep_interrupted_writes is handed its present moment, which lets its test use a fixed one.
std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Members initialise in declaration order, and dir is built from tmp, so tmp must stay first.
struct Objects {
  TempDir tmp;
  fs::path dir = tmp / "objects";
  Objects() { fs::create_directories(dir); }

  // A loose object file of the given content, written a day ago unless told otherwise.
  Oid loose(std::string_view text, std::optional<std::uint8_t> bucket = std::nullopt) {
    // Tests that count packs name the bucket, so that which objects share a pack does not depend
    // on their addresses.
    auto [address, object] = bucket ? sealed_in_bucket(*bucket, text) : sealed(text);
    const Bytes bytes = *codec::encode_stored_object(object);
    write_bytes(loose_object_path(dir, address), std::string(bytes.begin(), bytes.end()));
    // A file just written would be spared by the hour rule, and no test could then see it pruned.
    age(loose_object_path(dir, address), real_now() - static_cast<std::int64_t>(kDay));
    return address;
  }
  // Reads the file on disk, so it must be asked before a sweep or a repack removes the loose file;
  // file_size throws on a missing one.
  std::uint64_t size(const Oid& address) const {
    return fs::file_size(loose_object_path(dir, address));
  }
};

TEST(SweepLooseObjects, PrunesTheUnkeptButNeverAFreshObject) {
  Objects objects;
  const Oid kept = objects.loose("kept");
  const Oid old = objects.loose("old");
  const Oid fresh = objects.loose("fresh");
  // One minute old is inside the hour, so this object survives although the keep set lacks it.
  age(loose_object_path(objects.dir, fresh), real_now() - 60);
  write_bytes(objects.dir / "not-an-object", "x");
  const std::set<Oid> keep{kept};

  auto dry = sweep_loose_objects(objects.dir, keep, true, fresh_loose_cutoff());
  ASSERT_TRUE(dry.has_value());
  // Only the old object counts: one is kept, one is fresh, and the stray file's name is no
  // address.
  EXPECT_EQ(*dry, (SweepResult{1, objects.size(old)}));
  EXPECT_TRUE(fs::exists(loose_object_path(objects.dir, old)));
  EXPECT_EQ(fresh_loose_addresses(objects.dir, fresh_loose_cutoff()).value(), std::set<Oid>{fresh});

  auto real = sweep_loose_objects(objects.dir, keep, false, fresh_loose_cutoff());
  EXPECT_EQ(*real, *dry);
  EXPECT_FALSE(fs::exists(loose_object_path(objects.dir, old)));
  EXPECT_TRUE(fs::exists(loose_object_path(objects.dir, fresh)));
  EXPECT_TRUE(fs::exists(loose_object_path(objects.dir, kept)));
  // A directory that does not exist gives an empty result, not an error.
  EXPECT_EQ(sweep_loose_objects(objects.tmp / "absent", keep, false, fresh_loose_cutoff()).value(),
            SweepResult{});
}

TEST(SweepInterruptedWrites, AgeBoundaries) {
  Objects objects;
  const std::int64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    std::int64_t mtime;
    bool swept;
  };
  // The limit is inclusive: an age of 86399 seconds stays and 86400 goes. A time in the future
  // must not turn into a huge age through unsigned subtraction, and the suffix has to end the
  // name, though it may be the whole name.
  const Case cases[] = {
      {"a.tmp", now - 86399, false},    {"b.tmp", now - 86400, true},
      {"c.tmp", now + 10, false},       {"d.tmpx", now - 10 * 86400, false},
      {".tmp", now - 10 * 86400, true},
  };
  for (const Case& c : cases) {
    write_bytes(objects.dir / c.name, "12345");
    age(objects.dir / c.name, c.mtime);
  }
  auto dry = sweep_interrupted_writes(objects.dir, now, kDay, true);
  // Two files of five bytes each, b.tmp and .tmp.
  EXPECT_EQ(*dry, (SweepResult{2, 10}));
  auto real = sweep_interrupted_writes(objects.dir, now, kDay, false);
  EXPECT_EQ(*real, *dry);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(objects.dir / c.name), !c.swept) << c.name;

  // A directory named like a staging file cannot be deleted as one.
  fs::create_directories(objects.dir / "dir.tmp");
  age(objects.dir / "dir.tmp", now - 2 * 86400);
  // The dry run deletes nothing and so succeeds; the real run meets the failed deletion and
  // reports it.
  EXPECT_TRUE(sweep_interrupted_writes(objects.dir, now, kDay, true).has_value());
  EXPECT_FALSE(sweep_interrupted_writes(objects.dir, now, kDay, false).has_value());
}

TEST(PackLooseObjects, RewritesBucketsOnceAndDropsGarbage) {
  Objects objects;
  const Oid a = objects.loose("a", 0x10);
  const Oid b = objects.loose("b", 0x10);
  const Oid c = objects.loose("c", 0x20);
  std::set<Oid> keep{a, b, c};

  auto dry = pack_loose_objects(objects.dir, keep, true);
  // Two buckets and three loose objects. The share grows by 11 for a pack and 44 for an entry, so
  // 22 + 132 = 154.
  EXPECT_EQ(*dry, (PackResult{2, 3, 2 * 11 + 3 * 44}));
  EXPECT_TRUE(fs::exists(loose_object_path(objects.dir, a)));
  EXPECT_EQ(*pack_loose_objects(objects.dir, keep, false), *dry);
  EXPECT_FALSE(fs::exists(loose_object_path(objects.dir, a)));
  // With no loose file left and no garbage in a pack, no bucket is rewritten.
  EXPECT_EQ(*pack_loose_objects(objects.dir, keep, false), PackResult{});

  // b falls out of the keep set: its bucket is rewritten without it.
  keep.erase(b);
  // The loose file of b is gone by now, so its length comes from the pack's entries.
  std::uint64_t b_length = 0;
  const std::vector<PackFile> packs = list_packs(objects.dir).value();
  for (const PackFile& pack : packs) {
    if (pack.entries.contains(b)) b_length = pack.entries.at(b).length;
  }
  EXPECT_EQ(count_droppable_packed(objects.dir, keep).value(), (SweepResult{1, b_length}));
  // The pack stays with a alone, so the share falls by one entry and no loose object is packed.
  EXPECT_EQ(*pack_loose_objects(objects.dir, keep, false), (PackResult{1, 0, -44}));
  // A bucket whose pack holds only garbage is removed.
  keep.erase(c);
  // Here the pack itself goes too, so its 11 is given back along with the entry's 44: -55.
  EXPECT_EQ(*pack_loose_objects(objects.dir, keep, false), (PackResult{1, 0, -(11 + 44)}));
  EXPECT_FALSE(fs::exists(pack_path(objects.dir, 0x20)));
  EXPECT_EQ(count_droppable_packed(objects.dir, keep).value(), SweepResult{});
}

TEST(PackLooseObjects, ALooseFileThatIsNotItsObjectStopsPacking) {
  Objects objects;
  const Oid a = objects.loose("a", 0x30);
  const Oid b = objects.loose("b", 0x30);
  // The file named for a now holds the bytes of b, so its content no longer matches its address.
  fs::copy_file(loose_object_path(objects.dir, b), loose_object_path(objects.dir, a),
                fs::copy_options::overwrite_existing);
  auto packed = pack_loose_objects(objects.dir, {a, b}, false);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().kind(), codec::CodecErrorKind::HeldUnreadable);
  // The intact b shares the bucket, yet no pack is written for it either.
  EXPECT_FALSE(fs::exists(pack_path(objects.dir, 0x30)));
}

std::string graph_bytes(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  const Bytes bytes = encode_graph_file(refs);
  return std::string(bytes.begin(), bytes.end());
}

TEST(LiveObjectSet, HistoryConflictsLanesAndBurns) {
  Objects objects;
  const fs::path store = objects.tmp / ".varn";
  write_bytes(store / "identity", "me");
  write_bytes(store / "keyring", kEmptyRecord);
  write_bytes(store / "graph", graph_bytes({node(oid(1), {}, "", {{"f", oid(0xa1)}})}));
  // A lane whose working change names its own object.
  const fs::path lane = objects.tmp / "lane";
  // The lane's root is recorded here, and its working change is then read from the .varn directory
  // under that root.
  write_bytes(store / "lanes/l1/path", lane.string());
  write_bytes(lane / ".varn/working-change",
              graph_bytes({node(oid(2), {oid(1)}, "", {{"g", oid(0xa2)}})}));
  auto engine = load_engine_at(store);
  ASSERT_TRUE(engine.has_value()) << codec::codec_error_display(engine.error());
  // Each side gets an address found nowhere else, so a side left out of the live set would show.
  engine->conflicts["c"] = ConflictRecord{oid(0xa3), oid(0xa4), oid(0xa5)};
  auto live = live_object_set(*engine, StoreLayout::primary(store));
  ASSERT_TRUE(live.has_value()) << codec::codec_error_display(live.error());
  EXPECT_EQ(*live, (std::set<Oid>{oid(0xa1), oid(0xa2), oid(0xa3), oid(0xa4), oid(0xa5)}));

  BurnLog burn;
  burn[oid(0xa1)] = Tombstone{};
  burn[oid(0xa1)].target = oid(0xa1);
  // The engine was loaded before this file existed and is not reloaded: live_object_set reads the
  // burn file on each call.
  write_bytes(store / "burn", [&] {
    const Bytes bytes = encode_burn_file(burn);
    return std::string(bytes.begin(), bytes.end());
  }());
  // The graph still names this address, but burned ones are erased after all the others are
  // gathered.
  EXPECT_FALSE(live_object_set(*engine, StoreLayout::primary(store))->contains(oid(0xa1)));
}

TEST(GcCollect, DryRunCountsWhatTheRealRunDoes) {
  Objects objects;
  const fs::path store = objects.tmp / ".varn";
  fs::create_directories(store);
  // The fixture made its directory outside the store; it is moved, and dir repointed, before any
  // object is written.
  fs::rename(objects.dir, store / "objects");
  objects.dir = store / "objects";
  const Oid kept = objects.loose("kept");
  const Oid garbage = objects.loose("garbage");
  write_bytes(store / "identity", "me");
  write_bytes(store / "keyring", kEmptyRecord);
  write_bytes(store / "graph", graph_bytes({node(oid(1), {}, "", {{"f", kept}})}));
  auto engine = load_engine_at(store);
  ASSERT_TRUE(engine.has_value());

  auto dry = gc_collect(*engine, store, true, true);
  ASSERT_TRUE(dry.has_value()) << codec::codec_error_display(dry.error());
  EXPECT_EQ(dry->pruned.count, 1u);
  EXPECT_EQ(dry->buckets, 1u);
  EXPECT_TRUE(fs::exists(loose_object_path(objects.dir, garbage)));
  // A dry run must leave the engine's own index alone as well as the files.
  EXPECT_TRUE(engine->object_known(garbage));

  auto real = gc_collect(*engine, store, false, true);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->pruned, dry->pruned);
  EXPECT_EQ(real->buckets, dry->buckets);
  EXPECT_EQ(real->share, dry->share);
  EXPECT_FALSE(fs::exists(loose_object_path(objects.dir, garbage)));
  // The real run also narrows the engine's index to the keep set, so the engine stops claiming an
  // object that was deleted.
  EXPECT_FALSE(engine->object_known(garbage));
  // The kept object now reads from its pack, and the lock was given back.
  EXPECT_TRUE(engine->objects().read_object(kept).has_value());
  EXPECT_FALSE(fs::exists(store / "store.lock"));
}

}  // namespace
}  // namespace varn::core

namespace varn::core {
namespace {

TEST(CustodyHold, ANarrowedHoldRefusesDirectKeysAndDepositsAreKeptOnce) {
  Engine engine = engine_for_new_store("/r", "me");
  // A new engine's hold is not narrowed, so the same operation passes until the flag is set.
  EXPECT_TRUE(refuse_if_narrowed(engine, "a sealed-key grant (tag 3)").has_value());
  engine.hold_narrowed = true;
  auto refused = refuse_if_narrowed(engine, "a sealed-key grant (tag 3)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: a sealed-key grant (tag 3) files a content key directly into this "
            "position's custody, and restricted-key custody belongs to the primary (ADR 0047 "
            "decision 7) — this position's hold is narrowed. Apply it from the primary "
            "directory; the lane picks the key up at its next catch-up if it is entitled to it.");

  const codec::PublicKey recipient{};
  deposit_record_new(engine, "https://Relay.Example/", testing::oid(1), recipient);
  deposit_record_new(engine, "HTTPS://relay.example", testing::oid(1), recipient);
  deposit_record_new(engine, "https://relay.example", testing::oid(2), recipient);
  // The first two spellings reduce to one canonical URL, so with the same address and recipient
  // they are a single record; the third differs by its address.
  EXPECT_EQ(engine.deposits.size(), 2u);
  EXPECT_EQ(engine.deposits.begin()->remote, "https://relay.example");
}

}  // namespace
}  // namespace varn::core
