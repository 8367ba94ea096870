#include "varn-core/store/object_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::sealed;
using testing::sealed_in_bucket;
using testing::TempDir;
using testing::write_bytes;

SharedObject share(codec::SealedObject object) {
  return std::make_shared<const codec::SealedObject>(std::move(object));
}

void write_loose(const fs::path& dir, const Oid& address, const codec::SealedObject& object) {
  const Bytes bytes = *encode_stored_object(object);
  write_bytes(loose_object_path(dir, address), std::string(bytes.begin(), bytes.end()));
}

TEST(ObjectStore, FilingKeepsTheFirstLocationAndTracksPending) {
  TempDir dir;
  auto [loose_address, loose_object] = sealed("on disk");
  write_loose(dir.path(), loose_address, loose_object);
  ObjectStore store = open_object_store(*scan_objects_dir(dir.path()));
  EXPECT_FALSE(store.insert_object(loose_address, share(loose_object)));
  EXPECT_TRUE(store.pending().empty());

  auto [fresh, fresh_object] = sealed("new");
  EXPECT_TRUE(store.insert_object(fresh, share(fresh_object)));
  EXPECT_EQ(store.pending(), std::set<Oid>{fresh});
  EXPECT_EQ(store.addresses_to_write(dir.path()), std::vector<Oid>{fresh});
  auto everything = store.addresses_to_write(dir / "elsewhere");
  EXPECT_EQ(everything.size(), 2u);

  EXPECT_TRUE(store.forget_object(fresh));
  EXPECT_FALSE(store.forget_object(fresh));
  EXPECT_FALSE(store.contains_object(fresh));

  // Loaded from its home directory: in memory but not pending; from elsewhere: pending.
  auto [other, other_object] = sealed("loaded");
  store.insert_loaded_object(other, share(other_object), dir.path() / ".");
  EXPECT_TRUE(store.pending().empty());
  auto [foreign, foreign_object] = sealed("foreign");
  store.insert_loaded_object(foreign, share(foreign_object), dir / "lane");
  EXPECT_EQ(store.pending(), std::set<Oid>{foreign});
}

TEST(ObjectStore, ReadsLooseBeforePackedAndCachesWhatItRead) {
  TempDir dir;
  auto [address, object] = sealed_in_bucket(0x05, "twice ");
  write_loose(dir.path(), address, object);
  ASSERT_TRUE(write_pack(dir.path(), 0x05, {{address, object}}));
  ObjectStore store = open_object_store(*scan_objects_dir(dir.path()));
  ASSERT_TRUE(std::holds_alternative<object_location::Loose>(store.index().at(address)));
  auto first = store.read_object(address);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, object);
  fs::remove(loose_object_path(dir.path(), address));
  auto second = store.read_object(address);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());  // the same shared object, no disk read

  // After a repack the loose location moves onto the pack.
  store.object_index_merge(*list_packs(dir.path()));
  EXPECT_TRUE(std::holds_alternative<object_location::Packed>(store.index().at(address)));
  auto packed = store.read_object(address);
  ASSERT_TRUE(packed);
  EXPECT_EQ(**packed, object);
}

TEST(ObjectStore, ReadFailures) {
  TempDir dir;
  auto [address, object] = sealed("gone");
  write_loose(dir.path(), address, object);
  ObjectStore store = open_object_store(*scan_objects_dir(dir.path()));
  fs::remove(loose_object_path(dir.path(), address));
  EXPECT_EQ(store.read_object(address).error(), codec::CodecError::not_found(address));
  EXPECT_EQ(store.read_object(Oid{}).error(), codec::CodecError::not_found(Oid{}));
  write_bytes(loose_object_path(dir.path(), address), "garbage");
  EXPECT_FALSE(store.read_object(address));
  fs::remove(loose_object_path(dir.path(), address));
  fs::create_directories(loose_object_path(dir.path(), address));
  auto unreadable = store.read_object(address);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().backend_message(),
            "read object " + codec::hex_encode(address) + ": Is a directory");
}

TEST(ObjectStore, RetainDropsEverythingOutsideTheKeepSet) {
  ObjectStore store;
  auto [a, oa] = sealed("a");
  auto [b, ob] = sealed("b");
  store.insert_object(a, share(oa));
  store.insert_object(b, share(ob));
  EXPECT_EQ(store.retain_objects({a}), std::vector<Oid>{b});
  EXPECT_EQ(store.pending(), std::set<Oid>{a});
}

TEST(ObjectStoreDeathTest, WithheldStoreStopsEveryRead) {
  ObjectStore store;
  store.set_withheld(true);
  EXPECT_DEATH((void)store.read_object(Oid{}), "without `objects`");
  EXPECT_DEATH((void)store.contains_object(Oid{}), "without `objects`");
}

// A store opened without listing answers every question about one address as the listed store
// does: what it holds, what it reads first, what it forgot, and why a read fails.
TEST(ObjectStore, AnUnlistedStoreAnswersAsTheListedOne) {
  TempDir dir;
  const fs::path objects = dir / "objects";
  auto [loose, loose_object] = sealed_in_bucket(0x05, "loose ");
  auto [both, both_object] = sealed_in_bucket(0x05, "loose and packed ");
  auto [packed, packed_object] = sealed_in_bucket(0x05, "packed ");
  auto [damaged, damaged_object] = sealed("damaged");
  auto [forgotten, forgotten_object] = sealed("forgotten");
  auto [dropped, dropped_object] = sealed("outside the kept set");
  auto [late, late_object] = sealed("written after the open");
  write_loose(objects, loose, loose_object);
  // Loose files are taken on trust by their name: this one holds another object's bytes, so a
  // read shows which copy it took.
  write_loose(objects, both, loose_object);
  write_loose(objects, forgotten, forgotten_object);
  write_loose(objects, dropped, dropped_object);
  write_bytes(loose_object_path(objects, damaged), "garbage");
  fs::create_directories(loose_object_path(objects, Oid{}));
  ASSERT_TRUE(write_pack(objects, 0x05, {{both, both_object}, {packed, packed_object}}));

  ObjectStore listed = open_object_store(*scan_objects_dir(objects));
  auto scan = scan_objects_dir_unlisted(objects);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->loose.empty());
  ObjectStore unlisted = open_object_store(*scan);
  EXPECT_FALSE(unlisted.loose_listed());
  write_loose(objects, late, late_object);
  auto [absent, absent_object] = sealed("never stored");

  for (ObjectStore* store : {&listed, &unlisted}) {
    SCOPED_TRACE(store == &listed ? "listed" : "unlisted");
    EXPECT_FALSE(store->forget_object(forgotten));
    store->retain_objects({loose, both, packed, damaged, Oid{}, late, absent});
    for (const Oid& address : {loose, both, packed, damaged, Oid{}}) {
      EXPECT_TRUE(store->contains_object(address));
    }
    for (const Oid& address : {absent, forgotten, dropped}) {
      EXPECT_FALSE(store->contains_object(address));
      EXPECT_EQ(store->read_object(address).error(), codec::CodecError::not_found(address));
    }
    EXPECT_EQ(**store->read_object(loose), loose_object);
    EXPECT_EQ(**store->read_object(both), loose_object);  // the loose copy, read first
    EXPECT_EQ(store->read_object_fields(both)->nonce, loose_object.nonce);
    EXPECT_EQ(**store->read_object(packed), packed_object);
    EXPECT_FALSE(store->held_in_pack(both));
    EXPECT_TRUE(store->held_in_pack(packed));
    EXPECT_FALSE(store->read_object(damaged));
    EXPECT_EQ(store->read_object(Oid{}).error().backend_message(),
              "read object " + codec::hex_encode(Oid{}) + ": Is a directory");
    // Asked about all at once, it answers as asked about each.
    const std::vector<Oid> all{loose, both,   packed,    damaged, Oid{},
                               late,  absent, forgotten, dropped};
    std::vector<bool> each;
    for (const Oid& address : all) each.push_back(store->holds(address));
    EXPECT_EQ(store->holds_each(all), each);
    // Asked about more addresses than it holds, in address order, it walks itself once against
    // the question, and answers the same.
    std::vector<Oid> longer = all;
    for (int n = 0; n < 64; ++n) {
      Oid filler{};
      filler.data()[0] = static_cast<std::uint8_t>(n * 4);
      filler.data()[31] = 0xee;
      longer.push_back(filler);
    }
    std::ranges::sort(longer);
    longer.erase(std::ranges::unique(longer).begin(), longer.end());
    std::vector<bool> longer_each;
    for (const Oid& address : longer) longer_each.push_back(store->holds(address));
    EXPECT_EQ(store->holds_each(longer), longer_each);
    // Held on disk already: filing it again changes nothing, refiling marks it.
    EXPECT_FALSE(store->insert_object(loose, share(loose_object)));
    EXPECT_TRUE(store->refile_object(loose));
    EXPECT_TRUE(store->pending().empty());
    // A forgotten address may be filed again.
    EXPECT_TRUE(store->insert_object(forgotten, share(forgotten_object)));
    EXPECT_EQ(store->pending(), std::set<Oid>{forgotten});
  }
  // The listing was taken at the open; by name, a file written since is found.
  EXPECT_FALSE(listed.contains_object(late));
  EXPECT_TRUE(unlisted.contains_object(late));

  // Listing indexes what a listed open would have, minus what was dropped meanwhile.
  ASSERT_TRUE(unlisted.list_loose());
  EXPECT_TRUE(unlisted.loose_listed());
  EXPECT_TRUE(std::holds_alternative<object_location::Loose>(unlisted.index().at(both)));
  EXPECT_FALSE(unlisted.contains_object(dropped));
  const std::vector<Oid> everything = unlisted.addresses_to_write(dir / "elsewhere");
  EXPECT_EQ(std::set<Oid>(everything.begin(), everything.end()),
            (std::set<Oid>{loose, both, packed, damaged, Oid{}, late, forgotten}));
}

// Writing a whole store to another directory lists it first; to its own, only what it owes.
TEST(ObjectStore, AnUnlistedStoreWritesEveryObjectElsewhere) {
  TempDir dir;
  auto [held, held_object] = sealed("held");
  write_loose(dir / "objects", held, held_object);
  ObjectStore store = open_object_store(*scan_objects_dir_unlisted(dir / "objects"));
  auto [fresh, fresh_object] = sealed("fresh");
  store.insert_object(fresh, share(fresh_object));
  EXPECT_EQ(store.addresses_to_write(dir / "objects"), std::vector<Oid>{fresh});
  ASSERT_TRUE(write_loose_objects(dir / "copy", store));
  EXPECT_TRUE(fs::exists(loose_object_path(dir / "copy", held)));
  EXPECT_TRUE(fs::exists(loose_object_path(dir / "copy", fresh)));
}

TEST(ObjectStoreDeathTest, AnUnlistedStoreIsNeverAskedForEveryObject) {
  TempDir dir;
  ObjectStore store = open_object_store(*scan_objects_dir_unlisted(dir.path()));
  EXPECT_DEATH((void)store.addresses_to_write(dir / "elsewhere"), "list_loose");
}

// Opening without a listing refuses what the listing refuses: a directory that exists and cannot
// be read, such as a link to nothing, is not an empty one. A missing directory holds nothing.
TEST(LooseObjects, AnUnlistedScanRefusesWhatTheListingRefuses) {
  TempDir dir;
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  write_bytes(dir / "file", "x");
  for (const fs::path& path : {dir / "dangling", dir / "file"}) {
    auto listed = scan_objects_dir(path);
    auto unlisted = scan_objects_dir_unlisted(path);
    ASSERT_FALSE(listed);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), listed.error());
  }
  auto missing = scan_objects_dir_unlisted(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->packs.empty());
}

TEST(LooseObjects, ListingAcceptsSixtyFourHexDigitsOnly) {
  TempDir dir;
  const std::string upper(64, 'A');
  write_bytes(dir / upper, "x");
  write_bytes(dir / std::string(63, 'a'), "x");
  write_bytes(dir / std::string(65, 'a'), "x");
  write_bytes(dir / (std::string(64, 'a') + ".1.0.tmp"), "x");
  fs::create_directories(dir / "pack");
  auto listed = list_loose_addresses(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], *codec::parse_hex_id<Oid>(upper));
  EXPECT_TRUE(list_loose_addresses(dir / "missing")->empty());
}

TEST(LooseObjects, WriteKeepsCompleteFilesAndReplacesTornOnes) {
  TempDir dir;
  ObjectStore store = open_object_store(*scan_objects_dir(dir / "objects"));
  auto [a, oa] = sealed("alpha");
  auto [b, ob] = sealed("beta");
  store.insert_object(a, share(oa));
  store.insert_object(b, share(ob));
  const Bytes full_a = *encode_stored_object(oa);
  // a is present with the right size but other bytes: kept. b is torn: replaced.
  Bytes same_size(full_a.size(), 'x');
  write_bytes(loose_object_path(dir / "objects", a),
              std::string(same_size.begin(), same_size.end()));
  write_bytes(loose_object_path(dir / "objects", b), "torn");
  ASSERT_TRUE(write_loose_objects(dir / "objects", store));
  EXPECT_EQ(testing::read_bytes(loose_object_path(dir / "objects", a)),
            std::string(same_size.begin(), same_size.end()));
  const Bytes full_b = *encode_stored_object(ob);
  EXPECT_EQ(testing::read_bytes(loose_object_path(dir / "objects", b)),
            std::string(full_b.begin(), full_b.end()));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "objects")) ++files;
  EXPECT_EQ(files, 2u);  // no staging file left
  // What lies in the home directory is owed no more, so the next write looks at nothing; a
  // write elsewhere still owes every object.
  EXPECT_TRUE(store.pending().empty());
  EXPECT_TRUE(store.addresses_to_write(dir / "objects").empty());
  ASSERT_TRUE(write_loose_objects(dir / "copy", store));
  EXPECT_EQ(testing::read_bytes(loose_object_path(dir / "copy", a)),
            std::string(full_a.begin(), full_a.end()));
  EXPECT_TRUE(store.pending().empty());
  auto [c, oc] = sealed("gamma");
  store.insert_object(c, share(oc));
  EXPECT_EQ(store.addresses_to_write(dir / "objects"), std::vector<Oid>{c});
}

// A directory where an object's file belongs (a damaged store) is not the object: the write fails
// naming the path, rather than counting the object as written and losing it.
TEST(LooseObjects, ADirectoryInAnObjectsPlaceFailsTheWrite) {
  TempDir dir;
  ObjectStore store = open_object_store(*scan_objects_dir(dir / "objects"));
  auto [a, oa] = sealed("alpha");
  store.insert_object(a, share(oa));
  const fs::path target = loose_object_path(dir / "objects", a);
  fs::create_directories(target / "inside");
  const auto written = write_loose_objects(dir / "objects", store);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().backend_message().find(target.string()), std::string::npos)
      << written.error().backend_message();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "objects")) ++files;
  EXPECT_EQ(files, 1u);                          // no staging file left beside the directory
  EXPECT_EQ(store.pending(), std::set<Oid>{a});  // still owed to the next write
}

TEST(LooseObjects, RefiledHeldObjectsAreWrittenYoung) {
  TempDir dir;
  const fs::path objects = dir / "objects";
  auto [packed, packed_object] = sealed_in_bucket(0x03, "only in a pack ");
  auto [loose, loose_object] = sealed_in_bucket(0x04, "an old loose file ");
  ASSERT_TRUE(write_pack(objects, 0x03, {{packed, packed_object}}));
  write_loose(objects, loose, loose_object);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(loose_object_path(objects, loose), long_ago);
  ObjectStore store = open_object_store(*scan_objects_dir(objects));

  auto [fresh, fresh_object] = sealed("filed now");
  store.insert_object(fresh, share(fresh_object));
  EXPECT_FALSE(store.refile_object(fresh));  // pending already: written young anyway
  EXPECT_FALSE(store.refile_object(Oid{}));  // not held
  EXPECT_TRUE(store.refile_object(packed));
  EXPECT_TRUE(store.refile_object(loose));
  const std::vector<Oid> owed = store.addresses_to_write(objects);
  EXPECT_EQ(std::set<Oid>(owed.begin(), owed.end()), (std::set<Oid>{packed, loose, fresh}));

  ASSERT_TRUE(write_loose_objects(objects, store));
  // The packed object now has a loose copy, and the old loose file a fresh time: a collection's
  // age rule spares both until a graph names them.
  const Bytes packed_bytes = *encode_stored_object(packed_object);
  EXPECT_EQ(testing::read_bytes(loose_object_path(objects, packed)),
            std::string(packed_bytes.begin(), packed_bytes.end()));
  EXPECT_GT(fs::last_write_time(loose_object_path(objects, loose)),
            fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(LooseObjects, ImportRefusesBytesThatDoNotHashToTheirName) {
  TempDir dir;
  auto [a, oa] = sealed("good");
  auto [b, ob] = sealed("bad");
  write_loose(dir / "lane", a, oa);
  ObjectStore store = open_object_store(*scan_objects_dir(dir / "objects"));
  auto imported = import_loose_objects(dir / "lane", store);
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, 1u);
  EXPECT_EQ(store.pending(), std::set<Oid>{a});

  write_loose(dir / "lane", b, oa);  // a's bytes under b's name
  auto refused = import_loose_objects(dir / "lane", store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().backend_message(),
            "import object " + codec::hex_encode(b) + " from " + (dir / "lane").string() +
                ": its bytes hash to " + codec::hex_encode(a) +
                ", not to its name — refusing to file them under an address they do not have");
  EXPECT_FALSE(store.contains_object(b));

  // From the store's own directory nothing is read: addresses are only indexed.
  write_bytes(loose_object_path(dir / "objects", b), "not even decodable");
  auto own = import_loose_objects(dir / "objects", store);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 1u);
  EXPECT_TRUE(std::holds_alternative<object_location::Loose>(store.index().at(b)));
}

TEST(LooseObjects, BurnRefusesPackedAddressesBeforeDeletingAnything) {
  TempDir dir;
  auto [loose, loose_object] = sealed_in_bucket(0x01, "loose ");
  auto [packed, packed_object] = sealed_in_bucket(0x02, "packed ");
  write_loose(dir.path(), loose, loose_object);
  ASSERT_TRUE(write_pack(dir.path(), 0x02, {{packed, packed_object}}));
  auto refused = burn_objects(dir.path(), {loose, packed});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().backend_message().starts_with("refusing to burn " +
                                                            codec::hex_encode(packed)));
  EXPECT_TRUE(fs::exists(loose_object_path(dir.path(), loose)));
  ASSERT_TRUE(burn_objects(dir.path(), {loose, Oid{}}));
  EXPECT_FALSE(fs::exists(loose_object_path(dir.path(), loose)));
}

TEST(LooseObjects, RehashReportsBadCopiesAndPrefersALooseOne) {
  TempDir dir;
  auto [good, good_object] = sealed_in_bucket(0x07, "good ");
  auto [twice, twice_object] = sealed_in_bucket(0x07, "twice ");
  auto [bad, bad_object] = sealed("bad");
  ASSERT_TRUE(write_pack(dir.path(), 0x07, {{good, good_object}, {twice, twice_object}}));
  // Damage the packed copy of `twice`, but keep a good loose copy of it.
  auto pack = *read_pack(dir / "pack" / "07", 0x07);
  std::string bytes = testing::read_bytes(pack.path);
  bytes[pack.entries.at(twice).offset + 3] ^= 1;
  write_bytes(pack.path, bytes);
  write_loose(dir.path(), twice, twice_object);
  write_loose(dir.path(), bad, good_object);
  auto report = rehash_objects_dir(dir.path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->bad, std::vector<Oid>{bad});
  EXPECT_EQ(report->sizes.size(), 3u);
  EXPECT_FALSE(report->sizes.at(twice).packed);
  EXPECT_TRUE(report->sizes.at(good).packed);
  EXPECT_EQ(report->sizes.at(good).bytes, pack.entries.at(good).length);
}

}  // namespace
}  // namespace varn::core
