/*
 * Drives `record_working_change` against files on disk and a sealed repository, then checks the
 * outcome in the version graph, the position files and the handle's memory. A typical test writes
 * files, builds a base version from sealed objects, records through the fixture, and compares
 * manifest addresses or the saved lists of paths. The cases centre on files whose absence or old
 * content on disk must not be taken for an edit. The last test needs no repository: it calls the
 * digest and retirement helpers directly.
 */
#include "varn-work/recording/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/tree/captured_paths.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

// Reads the directory afresh on every `record` call, so a test can change files between two calls
// and the second sees the new state. Leaving out the base passes none on, and the recording then
// has to find its own.
struct RecordRepo : testing::SealedRepo {
  std::expected<Oid, CliError> record(std::string_view description,
                                      std::optional<Oid> base = std::nullopt,
                                      std::vector<std::string> demote = {}) {
    // An EXPECT, because gtest's fatal assertions return without a value and cannot stand in a
    // function that returns one.
    auto read = read_working_tree(dir.path());
    EXPECT_TRUE(read.has_value());
    return record_working_change(handle, std::move(*read), base, description, demote);
  }
  // The id must be a version the engine holds, since the optional manifest is dereferenced
  // unchecked.
  codec::ManifestMap tree(const Oid& id) const { return *handle.engine.graph_manifest(id); }
  // Adds one entry to those already there, pairing the digest of the bytes left on disk with the
  // object the ingest brought. Both the saved file and the engine's map are updated, so the two
  // agree whichever the recording reads.
  void stale(const std::string& path, std::string_view disk_bytes, const Oid& content) {
    core::StaleDiskMap map = handle.engine.stale_disk_paths;
    map[path] = {codec::crypto::blake3(codec::as_bytes(disk_bytes)), content};
    ASSERT_TRUE(core::save_stale_disk(handle.layout, map));
    handle.engine.stale_disk_paths = map;
  }
};

TEST(RecordWorkingChange, TheSameTreeUnderTheSameNameIsRecordedOnce) {
  RecordRepo repo;
  repo.dir.write("a.txt", "one\n");
  const Oid first = repo.record("first").value();
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
  EXPECT_EQ(read_position(repo.handle.layout).working, first);

  // Nothing changed: the cached tree hash answers, and the position file is not rewritten.
  const auto written = fs::last_write_time(core::working_path(repo.handle.layout));
  // Moving the time back an hour makes a rewrite show: a write would set it to about now, while
  // two writes close together might otherwise carry the same time.
  fs::last_write_time(core::working_path(repo.handle.layout), written - std::chrono::hours(1));
  EXPECT_EQ(repo.record("first").value(), first);
  EXPECT_EQ(fs::last_write_time(core::working_path(repo.handle.layout)),
            written - std::chrono::hours(1));

  // Another name is another version of the same change, replacing the first.
  const Oid renamed = repo.record("second").value();
  EXPECT_NE(renamed, first);
  // The replaced version leaves the graph, so looking it up by its old id finds nothing.
  EXPECT_EQ(repo.handle.engine.graph_node(first), nullptr);
  EXPECT_EQ(repo.handle.engine.graph_description(renamed), "second");
}

TEST(RecordWorkingChange, AWorkingChangeGoesOnFromTheVersionThePositionStandsOn) {
  RecordRepo repo;
  repo.dir.write("a.txt", "one\n");
  const Oid root = repo.version({{"a.txt", repo.seal("one\n")}});
  // With no tip stored, the parent expected below cannot have come from one.
  ASSERT_FALSE(repo.handle.tip);
  repo.dir.write("b.txt", "two\n");
  const Oid next = repo.record("next").value();
  EXPECT_EQ(repo.handle.engine.graph_parents(next), std::vector<Oid>{root});
  // The unchanged file keeps the object its base holds.
  EXPECT_EQ(repo.tree(next).at("a.txt").address, repo.tree(root).at("a.txt").address);
}

TEST(RecordWorkingChange, NeverMaterializedPathsRetireOnlyOnceOnDisk) {
  RecordRepo repo;
  const Oid written = repo.seal("here");
  const Oid absent = repo.seal("elsewhere");
  const Oid base = repo.version({{"here.txt", written}, {"absent.txt", absent}});
  // Both paths start on the list but just `here.txt` is written to disk, so one recording shows an
  // entry retiring and another staying.
  ASSERT_TRUE(core::save_never_materialized(repo.handle.layout, {"here.txt", "absent.txt"}));
  repo.dir.write("here.txt", "here");
  const Oid id = repo.record("d", base).value();
  EXPECT_EQ(*core::load_never_materialized(repo.handle.layout), core::PathSet{"absent.txt"});
  // The path still absent is carried forward, not recorded as a deletion.
  EXPECT_EQ(repo.tree(id).at("absent.txt").address, absent);
}

TEST(RecordWorkingChange, ContentSealedToOthersIsCarriedForward) {
  RecordRepo repo;
  // `bob.txt` is in the base but is not written to disk. Its absence must not be read as a
  // deletion, so the new version has to hold the very same object.
  const Oid theirs = repo.seal("bob only", codec::Visibility::restricted({"bob"}));
  const Oid base = repo.version({{"bob.txt", theirs}, {"mine.txt", repo.seal("mine")}});
  repo.dir.write("mine.txt", "mine");
  const Oid id = repo.record("d", base).value();
  EXPECT_EQ(repo.tree(id).at("bob.txt").address, theirs);
}

// Each row: what the base records at the path (its text, or none), what the disk shows (the
// pre-ingest bytes, other bytes, or no file), then whether the stale-disk entry stays and whether
// a conflict is recorded. With `base_is_ingested` the base records the very object the ingest
// brought, as the position stands after a fetch that moved it forward.
struct StaleCase {
  const char* name;
  std::optional<std::string> base_text;
  std::optional<std::string> disk;
  bool stays;
  bool conflict;
  bool base_is_ingested;
};

// The rows follow two comparisons, with a missing file counting as equal to a path the base lacks.
// The entry stays when the disk still shows the old bytes and the base records something else. A
// conflict arises when the disk matches neither the old bytes nor the base: "my edit" over
// "ingested" conflicts, while "ingested" over "ingested" merely retires the entry.
TEST(RecordWorkingChange, StaleDiskEntriesRetireAsTheDiskCatchesUp) {
  const std::string pre = "pre-ingest bytes";
  const StaleCase cases[] = {
      {"disk unchanged, base shows the same bytes", pre, pre, false, false, false},
      {"disk unchanged, base differs", "ingested", pre, true, false, false},
      {"edited, base differs", "ingested", "my edit", false, true, false},
      {"edited to the base's bytes", "ingested", "ingested", false, false, false},
      {"deleted, base differs", "ingested", std::nullopt, false, true, false},
      {"deleted, base lacks it", std::nullopt, std::nullopt, false, false, false},
      {"disk unchanged, base holds the ingest's object", "ingested", pre, true, false, true},
      {"edited, base holds the ingest's object", "ingested", "my edit", false, true, true},
      {"edited to the ingest's bytes, base holds its object", "ingested", "ingested", false, false,
       true},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each row keeps stale entries and conflicts of one row out of the next.
    RecordRepo repo;
    // `other.txt` matches on both sides, so the base has a path even in the row where it lacks
    // `f.txt`, and `f.txt` is the one path in question.
    std::vector<std::pair<std::string, Oid>> entries{{"other.txt", repo.seal("other")}};
    std::optional<Oid> at_base;
    if (c.base_text) at_base = repo.seal(*c.base_text);
    if (at_base) entries.emplace_back("f.txt", *at_base);
    const Oid base = repo.version(entries);
    repo.dir.write("other.txt", "other");
    if (c.disk) repo.dir.write("f.txt", *c.disk);
    // Rows that set `base_is_ingested` must also give a base text, as `at_base` is dereferenced
    // here. In the other rows the ingest's object is a separate one, even where the base text
    // reads "ingested".
    const Oid ingested = c.base_is_ingested ? *at_base : repo.seal("what the ingest brought");
    repo.stale("f.txt", pre, ingested);

    const Oid id = repo.record("d", base).value();
    EXPECT_EQ(core::load_stale_disk(repo.handle.layout)->contains("f.txt"), c.stays);
    EXPECT_EQ(repo.handle.engine.conflicts.contains("f.txt"), c.conflict);
    if (c.conflict) {
      // The other side of the conflict is the ingest's object, not the base's; the rows where
      // those two differ would catch a mix-up.
      EXPECT_EQ(repo.handle.engine.conflicts.at("f.txt").theirs, ingested);
    }
    // A kept stale copy is not an edit: the version records what the base records there.
    if (c.stays) {
      // Compares the whole manifest entry, not just its address.
      EXPECT_EQ(repo.tree(id).at("f.txt"), repo.tree(base).at("f.txt"));
    }
  }
}

TEST(RecordWorkingChange, RefusesWhileCustodyIsLocked) {
  RecordRepo repo;
  repo.handle.custody_lock = CustodyLockFacts{};
  repo.dir.write("a.txt", "a");
  auto refused = repo.record("d");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("recording a change would open sealed content"));
  // The refusal must come before the position is written, so no working version is stored.
  EXPECT_FALSE(read_position(repo.handle.layout).working);
}

TEST(CapturedPaths, DigestsAndRetirement) {
  const std::vector<capture::WorkingEntry> empty;
  EXPECT_TRUE(digest_entries(empty).empty());
  core::PathSet never{"gone", "kept"};
  // An empty capture retires nothing.
  retire_captured_paths(never, captured_path_set({}));
  EXPECT_EQ(never, (core::PathSet{"gone", "kept"}));

  const std::vector<capture::WorkingEntry> entries{
      {"b", codec::Bytes{'x'}, codec::Visibility::internal()},
      {"gone", codec::Bytes{'x'}, codec::Visibility::restricted({"me"})},
  };
  const auto rows = digest_entries(entries);
  ASSERT_EQ(rows.size(), 2u);
  // The digest depends on the bytes alone.
  EXPECT_EQ(rows[0].content_digest, rows[1].content_digest);
  EXPECT_EQ(rows[1].visibility, codec::Visibility::restricted({"me"}));
  // The capture holds `b` and `gone`, the list `gone` and `kept`. The path in both is removed, and
  // `b`, which was not on the list, is not added.
  retire_captured_paths(never, captured_path_set(rows));
  EXPECT_EQ(never, core::PathSet{"kept"});
}

}  // namespace
}  // namespace varn::work
