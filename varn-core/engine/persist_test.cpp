#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/purge_intake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "varn-codec/version_id.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;
using testing::oid;
using testing::PersistedStore;
using testing::read_bytes;
using testing::write_bytes;

Oid version(Engine& engine, std::vector<Oid> parents, std::string message) {
  auto id = add_version_default(engine, {std::move(parents), std::move(message), {}});
  EXPECT_TRUE(id.has_value());
  return id.value_or(Oid{});
}

void persist(Engine& engine, const StoreLayout& layout) {
  auto done = persist_engine_checked(engine, layout);
  ASSERT_TRUE(done.has_value()) << codec::codec_error_display(done.error());
}

std::set<Oid> graph_file_ids(const StoreLayout& layout) {
  std::set<Oid> ids;
  auto nodes = load_graph(layout);
  if (!nodes) return ids;
  for (const ChangeNode& node : *nodes) ids.insert(node.version_id);
  return ids;
}

GrantAuditRow row(std::string grantee) {
  return GrantAuditRow{std::move(grantee), {}, {}, 1, std::nullopt};
}

// What one writer adds to every store-wide record file, distinct per tag.
void add_records(Engine& engine, std::uint8_t tag) {
  manifest_record_grant(engine.grants, oid(tag), row("grantee"));
  engine.keyring.emplace(oid(tag), codec::crypto::ContentKey::random());
  engine.escrow.emplace(oid(tag), std::pair{codec::crypto::ContentKey::random(), 99});
  engine.deposits.insert(DepositRecord{"https://relay.example/", oid(tag), {}});
  const auto signer = codec::IdentityKeypair::generate();
  codec::Attestation a{"ok", oid(tag), signer.public_key, {}};
  a.signature = signer.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  ASSERT_TRUE(add_attestations(engine, {a}));
  engine.burn[oid(tag, 1)] = Tombstone{oid(tag, 1), "burned", 0, {}, 5, {}};
  codec::BurnRecord purge{oid(tag, 2), "p", codec::BurnTier{}, signer.public_key, 5, {}};
  engine.purges.insert(purge);
}

void expect_records(const PersistedStore& store, std::uint8_t tag) {
  const StoreLayout& layout = store.layout;
  EXPECT_TRUE(load_manifest(layout)->contains(oid(tag)));
  EXPECT_TRUE(load_keyring(layout, keyring_path(layout))->contains(oid(tag)));
  EXPECT_TRUE(load_escrow(layout, escrow_path(layout))->contains(oid(tag)));
  EXPECT_TRUE(has_deposit(*load_deposits(layout), "https://relay.example/", oid(tag), {}));
  EXPECT_FALSE(codec::attestations_for_subject(*load_attestations(layout), oid(tag)).empty());
  EXPECT_TRUE(load_burn(layout)->contains(oid(tag, 1)));
  const auto purges = load_purges(layout).value();
  EXPECT_TRUE(std::any_of(purges.begin(), purges.end(), [&](const codec::PurgeRecord& r) {
    return std::get<codec::BurnRecord>(r).target == oid(tag, 2);
  }));
}

// Two processes that loaded the same position persist at once: every record of both reaches the
// store-wide files, and exactly one of them writes the position; the other is refused.
TEST(PersistRace, TwoProcessesIntoOneStore) {
  PersistedStore store;
  Oid base;
  {
    Engine engine = store.load();
    base = version(engine, {}, "base");
    persist(engine, store.layout);
  }

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Both load before either writes, so each persists against the view it read.
      Engine engine = store.load();
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
      const auto tag = static_cast<std::uint8_t>(0x10 + child);
      add_records(engine, tag);
      version(engine, {base}, "child " + std::to_string(child));
      auto done = persist_engine_checked(engine, store.layout);
      std::ofstream(store.tmp / ("child-" + std::to_string(child)))
          << (done ? "ok" : codec::codec_error_display(done.error()));
      ::_exit(done ? 0 : 1);
    }
    children[child] = pid;
  }
  char byte = 0;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::write(go[1], "g", 1), 1);
  int exits[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    ASSERT_TRUE(WIFEXITED(status));
    exits[i] = WEXITSTATUS(status);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  ASSERT_EQ(exits[0] + exits[1], 1)
      << read_bytes(store.tmp / "child-0") << " / " << read_bytes(store.tmp / "child-1");
  const int loser = exits[0] == 1 ? 0 : 1;
  const std::string refusal = read_bytes(store.tmp / ("child-" + std::to_string(loser)));
  EXPECT_TRUE(
      refusal.starts_with(std::string("backend error: ") + std::string(kPositionRacePrefix)))
      << refusal;
  EXPECT_NE(refusal.find("its heads from " + codec::hex_encode(base).substr(0, 8) + " to "),
            std::string::npos)
      << refusal;
  EXPECT_TRUE(
      refusal.ends_with("What it filed in the shared store is kept. Read `varn status`, "
                        "then run it again."));

  // Both writers' records survive, and the graph file holds both new versions.
  expect_records(store, 0x10);
  expect_records(store, 0x11);
  EXPECT_EQ(graph_file_ids(store.layout).size(), 3u);
  Engine after = store.load();
  ASSERT_EQ(after.graph_heads().size(), 1u);
  EXPECT_EQ(after.graph_description(after.graph_heads()[0]), "child " + std::to_string(1 - loser));
}

TEST(PersistEngineState, MergesWithWhatWasWrittenSinceTheLoad) {
  PersistedStore store;
  Engine first = store.load();
  {
    Engine second = store.load();
    add_records(second, 0x21);
    const Oid other = version(second, {}, "other");
    persist(second, store.layout);
    EXPECT_TRUE(graph_file_ids(store.layout).contains(other));
  }
  add_records(first, 0x22);
  // The first engine's view is unchanged, so only the store-wide files are written.
  ASSERT_TRUE(persist_engine_checked(first, store.layout).has_value());
  expect_records(store, 0x21);
  expect_records(store, 0x22);
  EXPECT_EQ(graph_file_ids(store.layout).size(), 1u);
}

// A rename gives a rewritten file a new inode, so an unchanged inode means the file was left
// alone.
TEST(PersistEngineState, AMergeThatAddsNothingLeavesTheFileAndAMissingOneIsWritten) {
  PersistedStore store;
  {
    Engine engine = store.load();
    add_records(engine, 0x41);
    persist(engine, store.layout);
  }
  const std::vector<fs::path> files = {
      identity_path(store.layout), manifest_path(store.layout),    keyring_path(store.layout),
      escrow_path(store.layout),   deposits_path(store.layout),    purges_path(store.layout),
      burn_path(store.layout),     attestations_path(store.layout)};
  auto inodes = [&] {
    std::vector<std::uint64_t> out;
    for (const fs::path& file : files) {
      struct stat st {};
      EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
      out.push_back(st.st_ino);
    }
    return out;
  };
  const auto before = inodes();
  Engine again = store.load();
  ASSERT_TRUE(persist_engine_state(again, store.layout).has_value());
  EXPECT_EQ(inodes(), before);

  // One new key reaches the keyring (appended there or written whole) and nothing else changes.
  again.keyring.emplace(oid(0x42), codec::crypto::ContentKey::random());
  ASSERT_TRUE(persist_engine_state(again, store.layout).has_value());
  const auto after = inodes();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i] == keyring_path(store.layout)) continue;
    EXPECT_EQ(after[i], before[i]) << files[i];
  }
  EXPECT_TRUE(load_keyring(store.layout, keyring_path(store.layout))->contains(oid(0x42)));

  // A primary's keyring must exist even when it would be empty of anything new.
  fs::remove(keyring_path(store.layout));
  Engine empty = engine_for_new_store(store.tmp.path(), "me");
  ASSERT_TRUE(persist_engine_state(empty, store.layout).has_value());
  EXPECT_TRUE(fs::exists(keyring_path(store.layout)));
}

TEST(PersistEngineState, GraphFileOnlyGrowsAndIsRewrittenOnlyWhenStale) {
  PersistedStore store;
  Engine engine = store.load();
  const Oid kept = version(engine, {}, "kept");
  persist(engine, store.layout);

  // A node another writer stored, which this engine never loaded, stays in the file.
  Engine other = store.load();
  const Oid theirs = version(other, {}, "theirs");
  persist(other, store.layout);
  const auto before = fs::last_write_time(graph_path(store.layout));
  const std::string bytes = read_bytes(graph_path(store.layout));
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  EXPECT_EQ(read_bytes(graph_path(store.layout)), bytes);
  EXPECT_EQ(fs::last_write_time(graph_path(store.layout)), before);

  const Oid mine = version(engine, {kept}, "mine");
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  EXPECT_EQ(graph_file_ids(store.layout), (std::set<Oid>{kept, theirs, mine}));

  // A file holding a working node is stale even when nothing was added; the rewrite drops it.
  ChangeNode working = testing::node(oid(0x66), {}, "working");
  working.author_key = codec::PublicKey{};
  std::vector<ChangeNode> nodes = load_graph(store.layout).value();
  nodes.push_back(std::move(working));
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  const Bytes stale = encode_graph_file(refs);
  write_bytes(graph_path(store.layout), std::string(stale.begin(), stale.end()));
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  EXPECT_EQ(graph_file_ids(store.layout), (std::set<Oid>{kept, theirs, mine}));
}

TEST(PersistEngineState, ALaneFoldsItsKeysIntoTheStore) {
  PersistedStore store;
  const Oid shared = oid(0x31), lane_only = oid(0x32);
  const auto stored_key = codec::crypto::ContentKey::random();
  {
    Engine primary = store.load();
    primary.keyring.emplace(shared, stored_key);
    persist(primary, store.layout);
  }
  StoreLayout lane{store.layout.store_dir, store.tmp / "lane/.varn", {}};
  fs::create_directories(lane.position_dir);
  Engine engine = store.load(lane);
  engine.keyring.emplace(shared, codec::crypto::ContentKey::random());
  engine.keyring.emplace(lane_only, codec::crypto::ContentKey::random());
  engine.escrow.emplace(lane_only, std::pair{codec::crypto::ContentKey::random(), 7});
  const Oid lane_head = version(engine, {}, "in the lane");
  persist(engine, lane);

  const auto primary_ring = load_keyring(store.layout, keyring_path(store.layout)).value();
  EXPECT_TRUE(primary_ring.at(shared) == stored_key);
  EXPECT_TRUE(primary_ring.contains(lane_only));
  EXPECT_TRUE(load_escrow(store.layout, escrow_path(store.layout))->contains(lane_only));
  const auto lane_ring = load_keyring(lane, keyring_path(lane)).value();
  EXPECT_FALSE(lane_ring.at(shared) == stored_key);
  // The lane's view files are its own; its finalized version is in the shared graph file.
  EXPECT_EQ(load_heads(lane).value(), std::vector<Oid>{lane_head});
  EXPECT_EQ(load_heads(store.layout).value(), std::nullopt);
  EXPECT_TRUE(graph_file_ids(store.layout).contains(lane_head));
}

TEST(PersistEngineState, BurnTombstonesMergeAndDestroyLooseCopies) {
  PersistedStore store;
  Engine engine = store.load();
  const Oid doomed =
      seal_and_store(engine, codec::as_bytes("secret"), Visibility::internal()).value();
  persist(engine, store.layout);
  ASSERT_TRUE(fs::exists(store.tmp / ".varn/objects" / codec::hex_encode(doomed)));

  const Tombstone unsigned_one{doomed, "f", 0, {}, 1, {}};
  Tombstone signed_one = unsigned_one;
  signed_one.signer[0] = 7;
  Tombstone on_disk_other{oid(0x41), "g", 0, {}, 1, {}};
  Tombstone engine_other = on_disk_other;
  engine_other.issued_at = 2;
  ASSERT_TRUE(save_burn(store.layout, {{doomed, unsigned_one}, {oid(0x41), on_disk_other}}));
  engine.burn[doomed] = signed_one;
  engine.burn[oid(0x41)] = engine_other;
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  const BurnLog saved = load_burn(store.layout).value();
  EXPECT_EQ(saved.at(doomed), signed_one);        // only the engine's is signed
  EXPECT_EQ(saved.at(oid(0x41)), on_disk_other);  // otherwise the stored one wins
  EXPECT_FALSE(fs::exists(store.tmp / ".varn/objects" / codec::hex_encode(doomed)));
}

TEST(PersistEngineState, AHeldBurnRequestThatCannotBeFiledIsReported) {
  PersistedStore store;
  Engine engine = store.load();
  const auto signer = codec::IdentityKeypair::generate();
  codec::BurnRecord request{oid(0x51), "p", codec::BurnTier{}, signer.public_key, 5, {}};
  engine.held_purge_requests.push_back(held_purge_message(request, 9).value());
  auto filed = persist_engine_state(engine, store.layout);
  ASSERT_TRUE(filed.has_value());
  EXPECT_TRUE(filed->warnings.empty());
  EXPECT_EQ(load_quarantine_purges(store.layout).size(), 1u);

  // The holding tree is blocked by a plain file: the persist goes on and says so.
  fs::remove_all(quarantine_purges_path(store.layout));
  write_bytes(quarantine_purges_path(store.layout), "in the way");
  auto blocked = persist_engine_state(engine, store.layout);
  ASSERT_TRUE(blocked.has_value());
  ASSERT_EQ(blocked->warnings.size(), 1u);
  EXPECT_TRUE(blocked->warnings[0].starts_with("a held burn request could not be filed"));
}

// A store file the persist cannot put in place (the disk is full) fails it naming the file, and
// an objects folder that cannot be made (a file stands there) names the folder: the user learns
// which of the many files under `.varn/` could not be saved. A file read before it is written
// that cannot be read is named too.
TEST(PersistEngineState, WhatCannotBeWrittenIsNamed) {
  enum class Block : std::uint8_t { kDiskFull, kFileInTheWay, kDirectoryInTheWay };
  struct Case {
    const char* name;
    fs::path (*path)(const StoreLayout&);
    Block block;
    // What the engine holds new, so the file is written.
    void (*change)(Engine&);
    const char* shown;  // after "backend error: " and the path
  };
  const auto new_key = [](Engine& engine) {
    engine.keyring.emplace(oid(0x61), codec::crypto::ContentKey::random());
  };
  const auto finalized = [](Engine& engine) { version(engine, {}, "finalized"); };
  const auto working = [](Engine& engine) {
    engine.author_key = codec::IdentityKeypair::generate().public_key;
    version(engine, {}, "wip");
  };
  const auto object = [](Engine& engine) {
    ASSERT_TRUE(seal_and_store(engine, codec::as_bytes("body"), Visibility::internal()));
  };
  const std::vector<Case> cases = {
      {"keyring", keyring_path, Block::kDiskFull, new_key, "write {}: No space left on device"},
      {"graph", graph_path, Block::kDiskFull, finalized, "write {}: No space left on device"},
      {"heads", heads_path, Block::kDiskFull, finalized, "write {}: No space left on device"},
      {"working change", working_change_path, Block::kDiskFull, working,
       "write {}: No space left on device"},
      {"resolved", resolved_path, Block::kDiskFull, finalized, "write {}: No space left on device"},
      {"objects folder", objects_path, Block::kFileInTheWay, object, "create {}: Not a directory"},
      {"keyring read first", keyring_path, Block::kDirectoryInTheWay, new_key,
       "{}: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedStore store;
    Engine engine = store.load();
    c.change(engine);
    const fs::path path = c.path(store.layout);
    switch (c.block) {
      case Block::kDiskFull:
        fail_atomic_write_for_testing(path, std::make_error_code(std::errc::no_space_on_device));
        break;
      case Block::kFileInTheWay:
        fs::remove_all(path);
        write_bytes(path, "in the way");
        break;
      case Block::kDirectoryInTheWay:
        fs::remove_all(path);
        fs::create_directories(path / "in-the-way");
        break;
    }
    auto failed = persist_engine_checked(engine, store.layout);
    fail_atomic_write_for_testing(std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(codec::codec_error_display(failed.error()),
              "backend error: " + fmt::format(fmt::runtime(c.shown), path.string()));
  }
}

TEST(PersistGraphView, WritesTheViewAndOnlyWhenItChanged) {
  PersistedStore store;
  // A fresh store: an empty heads file, empty records, no working change.
  EXPECT_EQ(read_bytes(heads_path(store.layout)), "");
  EXPECT_FALSE(fs::exists(working_change_path(store.layout)));
  EXPECT_TRUE(fs::exists(conflicts_path(store.layout)));
  EXPECT_TRUE(fs::exists(resolved_path(store.layout)));

  Engine engine = store.load();
  engine.author_key = codec::IdentityKeypair::generate().public_key;
  const Oid working = version(engine, {}, "wip");
  persist(engine, store.layout);
  EXPECT_EQ(load_heads(store.layout).value(), std::vector<Oid>{working});
  EXPECT_TRUE(fs::exists(working_change_path(store.layout)));
  EXPECT_FALSE(graph_file_ids(store.layout).contains(working));

  // Nothing changed since: the store-wide files are written again, the position's are not.
  fs::remove(conflicts_path(store.layout));
  persist(engine, store.layout);
  EXPECT_FALSE(fs::exists(conflicts_path(store.layout)));

  // Signed, the version is no longer a working node: the file goes, the graph file takes it.
  ASSERT_TRUE(engine.set_signature(working, codec::Signature{}));
  persist(engine, store.layout);
  EXPECT_FALSE(fs::exists(working_change_path(store.layout)));
  EXPECT_TRUE(graph_file_ids(store.layout).contains(working));
  EXPECT_TRUE(fs::exists(conflicts_path(store.layout)));
}

// A valid maroon record from a signer that granted the content cuts this identity's key at the
// next persist; one from a signer without a grant for it cuts nothing.
TEST(PersistEngineState, AMaroonDropsTheCutOffKey) {
  PersistedStore store;
  const auto me = codec::IdentityKeypair::generate();
  const auto granter = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const Oid cut = oid(0x61), kept = oid(0x62);
  auto maroon = [&](const Oid& target, const codec::IdentityKeypair& signer) {
    codec::MaroonRecord record{target, me.public_key, signer.public_key, 5, {}};
    record.signature = signer.sign(
        codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, record.at));
    return record;
  };
  Engine engine = store.load();
  engine.author_key = me.public_key;
  for (const Oid& address : {cut, kept}) {
    engine.keyring.emplace(address, codec::crypto::ContentKey::random());
    manifest_record_grant(engine.grants, address,
                          GrantAuditRow{"me", me.public_key, granter.public_key, 1, std::nullopt});
  }
  engine.purges.insert(maroon(cut, granter));
  engine.purges.insert(maroon(kept, stranger));
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  const auto ring = load_keyring(store.layout, keyring_path(store.layout)).value();
  EXPECT_FALSE(ring.contains(cut));
  EXPECT_TRUE(ring.contains(kept));
}

// A maroon taken from a received bundle that the purge set does not keep (a stow without an
// honoured sender) still holds at the save: the keyring on disk must not bring the key back.
TEST(PersistEngineState, AnAppliedMaroonOutsideThePurgeSetStaysApplied) {
  PersistedStore store;
  const auto me = codec::IdentityKeypair::generate();
  const auto granter = codec::IdentityKeypair::generate();
  const Oid cut = oid(0x63);
  {
    Engine first = store.load();
    first.author_key = me.public_key;
    first.keyring.emplace(cut, codec::crypto::ContentKey::random());
    manifest_record_grant(first.grants, cut,
                          GrantAuditRow{"me", me.public_key, granter.public_key, 1, std::nullopt});
    ASSERT_TRUE(persist_engine_state(first, store.layout).has_value());
  }
  Engine engine = store.load();
  engine.author_key = me.public_key;
  codec::MaroonRecord record{cut, me.public_key, granter.public_key, 5, {}};
  record.signature = granter.sign(
      codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, record.at));
  const std::vector<codec::PurgeRecord> received{record};
  EXPECT_EQ(accept_purge_records(engine, received, 0).size(), 1u);
  EXPECT_TRUE(engine.purges.empty());
  ASSERT_TRUE(persist_engine_state(engine, store.layout).has_value());
  EXPECT_FALSE(load_keyring(store.layout, keyring_path(store.layout)).value().contains(cut));
}

TEST(PositionCheck, WhatMovedAndWhatDidNot) {
  PersistedStore store;
  Engine base_engine = store.load();
  const Oid base = version(base_engine, {}, "base");
  persist(base_engine, store.layout);

  Engine mine = store.load();
  const Oid my_head = version(mine, {base}, "mine");
  // Nothing moved.
  EXPECT_EQ(check_position_unmoved(mine, store.layout).value(), std::nullopt);

  // Another process wrote the very view this one is about to write: no refusal.
  {
    Engine twin = store.load();
    version(twin, {base}, "mine");
    persist(twin, store.layout);
  }
  EXPECT_EQ(check_position_unmoved(mine, store.layout).value(), std::nullopt);

  // Another process moved the heads (and only them).
  Engine other = store.load();
  const Oid their_head = version(other, {my_head}, "theirs");
  persist(other, store.layout);
  Engine late = store.load();
  ASSERT_TRUE(save_heads(store.layout, {base}));
  auto moved = check_position_unmoved(late, store.layout).value();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, std::string(kPositionRacePrefix) + "its heads from " +
                        codec::hex_encode(their_head).substr(0, 8) + " to " +
                        codec::hex_encode(base).substr(0, 8) +
                        "), so this command did not write its own change to the position over "
                        "that one. What it filed in the shared store is kept. Read `varn "
                        "status`, then run it again.");

  // A conflict record that moved is named too.
  ConflictMap conflicts;
  conflicts["f"] = ConflictRecord{std::nullopt, oid(1), oid(2)};
  ASSERT_TRUE(save_conflicts(store.layout, conflicts));
  moved = check_position_unmoved(late, store.layout).value();
  EXPECT_NE(moved->find(", its conflict record), so"), std::string::npos) << *moved;

  // An engine with no baseline writes without the check.
  Engine fresh = engine_for_new_store(store.tmp.path(), "me");
  EXPECT_EQ(check_position_unmoved(fresh, store.layout).value(), std::nullopt);
  EXPECT_TRUE(position_view_changed(fresh, store.layout));
}

TEST(PositionCheck, HeadsLabels) {
  EXPECT_EQ(view_entry_label(std::nullopt), "none");
  EXPECT_EQ(view_entry_label(std::vector<Oid>{}), "none");
  Oid a = oid(0xAB), b = oid(0x01), c = oid(0xFF);
  EXPECT_EQ(view_entry_label(std::vector<Oid>{a, b, c}), "ab000000 01000000 ff000000");
}

TEST(PersistGuards, BothPartsAreNeeded) {
  PersistedStore store;
  auto no_objects = load_engine_state(store.layout, store.tmp.path(), true, false).value();
  EXPECT_DEATH((void)persist_engine_checked(no_objects, store.layout), "without `objects`");
  auto no_graph = load_engine_state(store.layout, store.tmp.path(), false, true).value();
  EXPECT_DEATH((void)persist_engine_checked(no_graph, store.layout), "without `graph`");
}

}  // namespace
}  // namespace varn::core
