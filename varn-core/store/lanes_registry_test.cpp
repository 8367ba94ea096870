/*
 * Runs the lane registry against real directories. Each test builds a layout in its own TempDir,
 * then either writes entries through the registry's functions and reads the bytes back, or plants
 * files by hand and checks what the loaders make of them. The spawn test depends on order: an
 * entry is claimed with a mark, the mark is finished or destroyed, and the state is read after
 * each step. The removal tests start from LaneFixture, a lane directory whose pointers name a
 * store next to it, and also check that a refused call left the files in place.
 */
#include "varn-core/store/lanes_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The whole directory listing is compared, so an optional file written without being asked for, or
// a staging file left behind, fails the test.
TEST(LaneRegistry, EntryFilesAreWrittenExactly) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  ASSERT_TRUE(write_lane_entry(layout, "lane-00ab12", "/work/lane", std::nullopt, false, 1700));
  const fs::path entry = dir / ".varn" / "lanes" / "lane-00ab12";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(entry)) files.push_back(e.path().filename());
  // A directory iterator promises no order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"heartbeat", "path"}));
  EXPECT_EQ(read_bytes(entry / "path"), "/work/lane");
  // The beat is stored as bare decimal digits with no newline after them.
  EXPECT_EQ(read_bytes(entry / "heartbeat"), "1700");

  // The restriction is stored as a file of its own holding "1"; the first entry, made with false,
  // has no such file.
  ASSERT_TRUE(write_lane_entry(layout, "named", "/w/n", "fix-1", true, 5));
  EXPECT_EQ(read_bytes(dir / ".varn" / "lanes" / "named" / "name"), "fix-1");
  EXPECT_EQ(read_bytes(dir / ".varn" / "lanes" / "named" / "hold-restricted"), "1");

  // The entry is the claim on its id: a second spawn under it fails and changes nothing.
  auto again = write_lane_entry(layout, "named", "/w/other", std::nullopt, false, 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_bytes(dir / ".varn" / "lanes" / "named" / "path"), "/w/n");
}

// A spawn's mark tells a spawn at work, one that ended before its lane was whole (its process
// gone, so its lock with it) and a finished one apart; an entry written without a mark, or one
// that was never written, reads as finished.
TEST(LaneRegistry, TheSpawnMarkSaysWhetherItsSpawnRunsEndedOrFinished) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  ASSERT_TRUE(write_lane_entry(layout, "plain", "/w/p", std::nullopt, false, 1));
  EXPECT_EQ(lane_spawn_state(layout, "plain"), LaneSpawnState::kFinished);
  EXPECT_EQ(lane_spawn_state(layout, "absent"), LaneSpawnState::kFinished);

  // The mark has to stay alive across the next check, because its open descriptor is what keeps
  // the `spawning` file locked.
  LaneSpawnMark finished;
  ASSERT_TRUE(write_lane_entry(layout, "done", "/w/d", std::nullopt, false, 1, &finished));
  EXPECT_EQ(lane_spawn_state(layout, "done"), LaneSpawnState::kRunning);
  ASSERT_TRUE(finish_lane_spawn(layout, "done", finished));
  EXPECT_EQ(lane_spawn_state(layout, "done"), LaneSpawnState::kFinished);
  EXPECT_FALSE(fs::exists(dir / ".varn" / "lanes" / "done" / "spawning"));

  {
    // Leaving this block destroys the mark without finish_lane_spawn. That drops the lock as the
    // end of a process would, and the file stays behind.
    LaneSpawnMark cut_short;
    ASSERT_TRUE(write_lane_entry(layout, "cut", "/w/c", std::nullopt, false, 1, &cut_short));
    // The move must carry the lock along. If it let the descriptor go, the next check would read
    // kEnded with the spawn still at work.
    LaneSpawnMark moved = std::move(cut_short);
    EXPECT_EQ(lane_spawn_state(layout, "cut"), LaneSpawnState::kRunning);
  }
  EXPECT_EQ(lane_spawn_state(layout, "cut"), LaneSpawnState::kEnded);
  // The listing does not see the mark: the entry's record is the lane's alone.
  ASSERT_TRUE(load_lane_entry(layout, "cut"));
  EXPECT_EQ(load_lane_entry(layout, "cut")->path, fs::path("/w/c"));
  // Opened by a verb, the lane may hold the user's work: the ended spawn's mark goes, while a
  // running spawn's stays.
  ASSERT_TRUE(touch_lane_heartbeat(layout, "cut", "/w/c", 2));
  EXPECT_EQ(lane_spawn_state(layout, "cut"), LaneSpawnState::kFinished);
  // Held until the test ends, so the touch below meets a locked file and must leave it alone.
  LaneSpawnMark running;
  ASSERT_TRUE(write_lane_entry(layout, "busy", "/w/b", std::nullopt, false, 1, &running));
  ASSERT_TRUE(touch_lane_heartbeat(layout, "busy", "/w/b", 2));
  EXPECT_EQ(lane_spawn_state(layout, "busy"), LaneSpawnState::kRunning);
}

// Five names are planted and two load: `c` is a plain file, `nopath` has no `path`, and `bad.id`
// has a dot in its id. `b` is planted before `a`, so creation order cannot pass for sorting.
TEST(LaneRegistry, ListingIsSortedAndForgiving) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  const fs::path lanes = dir / ".varn" / "lanes";
  write_bytes(lanes / "b" / "path", "/w/b\n");
  write_bytes(lanes / "b" / "heartbeat", "letters");
  // A name of blanks only reads as no name.
  write_bytes(lanes / "b" / "name", "   ");
  write_bytes(lanes / "a" / "path", "/w/a");
  write_bytes(lanes / "a" / "heartbeat", "+42");
  // The file's presence is the flag, so an empty `landed` still counts as landed.
  write_bytes(lanes / "a" / "landed", "");
  write_bytes(lanes / "c", "a plain file");
  write_bytes(lanes / "nopath" / "heartbeat", "1");
  write_bytes(lanes / "bad.id" / "path", "/w/x");

  const auto records = load_lane_registry(layout);
  ASSERT_EQ(records.size(), 2u);
  // The initialiser leaves heartbeat_unread at its default of false, so the equality also proves
  // that "+42" was read as a number.
  EXPECT_EQ(records[0], (LaneRecord{"a", "/w/a", std::nullopt, 42, true, false}));
  EXPECT_EQ(records[1].id, "b");
  EXPECT_EQ(records[1].path, fs::path("/w/b"));
  EXPECT_EQ(records[1].name, std::nullopt);
  // Only the flag is checked here, since the fallback beat is the time of a write made moments
  // ago.
  EXPECT_TRUE(records[1].heartbeat_unread);
  // An entry without `path` yields no record, yet its directory still occupies the id.
  EXPECT_TRUE(lane_entry_exists(layout, "nopath"));
  EXPECT_FALSE(load_lane_entry(layout, "nopath"));
  EXPECT_TRUE(load_lane_registry(StoreLayout::primary(dir / "none")).empty());
}

TEST(LaneRegistry, HeartbeatRecreatesAMissingEntry) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  ASSERT_TRUE(touch_lane_heartbeat(layout, "lane-1", "/w/l1", 99));
  auto record = load_lane_entry(layout, "lane-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, fs::path("/w/l1"));
  EXPECT_EQ(record->heartbeat, 99u);
  // An existing path is kept.
  ASSERT_TRUE(touch_lane_heartbeat(layout, "lane-1", "/elsewhere", 100));
  EXPECT_EQ(load_lane_entry(layout, "lane-1")->path, fs::path("/w/l1"));
  // One a spawn killed while writing it left empty is written again, or the entry would stay
  // out of every listing.
  write_bytes(dir / ".varn" / "lanes" / "lane-2" / "path", "");
  ASSERT_TRUE(touch_lane_heartbeat(layout, "lane-2", "/w/l2", 101));
  ASSERT_TRUE(load_lane_entry(layout, "lane-2"));
  EXPECT_EQ(load_lane_entry(layout, "lane-2")->path, fs::path("/w/l2"));
}

TEST(LaneRegistry, HeartbeatReadsDecimalWithAnOptionalPlusElseTheEntrysWriteTime) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  const fs::path entry = dir / ".varn" / "lanes" / "l";
  // An absent value marks text that must not read as a number. 18446744073709551616 is 2^64, one
  // more than a 64-bit beat can hold.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"+1700000000", 1700000000}, {" 1700000000\n", 1700000000},          {"17e9", std::nullopt},
      {"-5", std::nullopt},        {"18446744073709551616", std::nullopt}, {"", std::nullopt},
  };
  // A fixed time in the past, different from the 1700000000 in the texts, so a fallback can be
  // told from a beat that was read and from the current time.
  const auto written = static_cast<std::uint64_t>(1'600'000'000);
  for (const auto& [text, beat] : cases) {
    write_bytes(entry / "path", "/w/l");
    write_bytes(entry / "heartbeat", text);
    // A beat that does not read is not "never": it is as old as the last write to the entry.
    for (const fs::path& p : {entry / "heartbeat", entry}) {
      // Set after both writes, because creating a file in the entry also moves the directory's own
      // time.
      fs::last_write_time(p, std::chrono::file_clock::from_sys(
                                 std::chrono::sys_seconds(std::chrono::seconds(written))));
    }
    const auto record = load_lane_entry(layout, "l");
    ASSERT_TRUE(record) << text;
    // For "17e9" this expects 1600000000, the planted write time; for "+1700000000" it expects the
    // number itself.
    EXPECT_EQ(record->heartbeat, beat.value_or(written)) << text;
    EXPECT_EQ(record->heartbeat_unread, !beat) << text;
  }
  // Removing the file moves the directory's time to now, so the last check can only set a lower
  // bound.
  fs::remove(entry / "heartbeat");
  const auto record = load_lane_entry(layout, "l");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->heartbeat_unread);
  EXPECT_GE(record->heartbeat, written) << "a missing beat falls back on the entry directory";
}

// Every open of a lane rewrites its beat: a writer killed part way must leave the old one whole.
TEST(LaneRegistry, RegistryFilesAreReplacedWholeNeverTruncatedInPlace) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  ASSERT_TRUE(write_lane_entry(layout, "l", "/w/l", std::string("n"), false, 5));
  const fs::path beat = lane_entry_path(layout, "l") / "heartbeat";
  const auto before = fs::status(beat).permissions();
  // The inode number tells a rename from a rewrite in place. The old file still holds its number
  // while the staging file exists, so the two cannot share one.
  struct stat st_before {};
  ASSERT_EQ(::stat(beat.c_str(), &st_before), 0);
  ASSERT_TRUE(touch_lane_heartbeat(layout, "l", "/w/l", 6));
  ASSERT_TRUE(write_lane_name(layout, "l", "m"));
  struct stat st_after {};
  ASSERT_EQ(::stat(beat.c_str(), &st_after), 0);
  EXPECT_NE(st_before.st_ino, st_after.st_ino) << "the beat was rewritten in place";
  // The replacement is a new file, so it has to be given the old one's access bits rather than
  // whatever a staging file starts with.
  EXPECT_EQ(fs::status(beat).permissions(), before);
  EXPECT_EQ(read_bytes(beat), "6");
  EXPECT_EQ(read_bytes(lane_entry_path(layout, "l") / "name"), "m");
}

TEST(LaneRegistry, HeartbeatNamesTheLaneByItsCanonicalRoot) {
  TempDir dir;
  fs::create_directories(dir / "lanes" / "l1");
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  // A verb run at the lane's root opens it as "."; the entry must not say ".".
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion
  // that could return early, or later tests would run inside this test's directory.
  fs::current_path(dir / "lanes" / "l1");
  const auto touched = touch_lane_heartbeat(layout, "l1", ".", 7);
  fs::current_path(before);
  ASSERT_TRUE(touched);
  EXPECT_EQ(load_lane_entry(layout, "l1")->path, fs::canonical(dir / "lanes" / "l1"));
}

TEST(LaneRegistry, OwnerIsReadTrimmedAndBlankMeansNone) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  const fs::path lanes = dir / ".varn" / "lanes";
  // `mine` has no `path`, so the owner can be read from an entry that would not load. `odd.id`
  // holds a good owner, and only its id makes it absent.
  write_bytes(lanes / "mine" / "owner", "agent-7\n");
  write_bytes(lanes / "blank" / "owner", " \n");
  write_bytes(lanes / "none" / "path", "/w/none");
  write_bytes(lanes / "odd.id" / "owner", "agent-7");
  EXPECT_EQ(read_lane_owner(layout, "mine"), "agent-7");
  EXPECT_EQ(read_lane_owner(layout, "blank"), std::nullopt);
  EXPECT_EQ(read_lane_owner(layout, "none"), std::nullopt);
  EXPECT_EQ(read_lane_owner(layout, "odd.id"), std::nullopt);
}

TEST(LaneRegistry, IdsThatWouldLeaveTheRegistryAreRefused) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  write_bytes(dir / "victim" / "path", "/w");
  // The ids climb out, nest, or name the registry directory itself. "x\n" shows that an id is
  // judged as given, without trimming.
  for (const std::string_view id : {"..", "../victim", "a/b", "", ".", "x\n"}) {
    EXPECT_FALSE(is_valid_lane_id(id)) << id;
    EXPECT_EQ(write_lane_entry(layout, id, "/w", std::nullopt, false, 1).error(),
              invalid_lane_id_error());
    EXPECT_FALSE(write_lane_name(layout, id, "n"));
    EXPECT_FALSE(touch_lane_heartbeat(layout, id, "/w", 1));
    EXPECT_FALSE(remove_lane_entry(layout, id));
    EXPECT_FALSE(load_lane_entry(layout, id));
    EXPECT_FALSE(write_lane_pointers(dir / "l" / ".varn", dir / ".varn", id));
  }
  EXPECT_TRUE(fs::exists(dir / "victim" / "path"));
  EXPECT_TRUE(is_valid_lane_id("lane-00ab12"));
  EXPECT_TRUE(is_valid_lane_id("Fix_2"));
}

// A store and a lane outside its repository, with no registry entry: removal is judged by the
// lane's own pointers. `dir` must stay the first member, since the other two are initialised from
// it.
struct LaneFixture {
  TempDir dir;
  fs::path store = dir / "repo" / ".varn";
  fs::path root = dir / "lane";

  LaneFixture() {
    fs::create_directories(store);
    EXPECT_TRUE(write_lane_pointers(root / ".varn", store, "lane-000001"));
    // A file outside `.varn` means the lane cannot pass as an unfinished one, so its removal rests
    // on the pointers matching.
    write_bytes(root / "src" / "main.c", "int main;");
    write_bytes(root / ".varn" / "heads", "");
  }
};

TEST(LaneDirRemoval, RemovesEverythingWhenTheMarkersNameThisStore) {
  LaneFixture f;
  EXPECT_EQ(read_bytes(f.root / ".varn" / "store"), f.store.string());
  EXPECT_EQ(read_bytes(f.root / ".varn" / "lane-id"), "lane-000001");
  // The link inside the lane leads here. Removal must delete the link itself and not follow it
  // into the target.
  write_bytes(f.dir / "outside" / "keep", "keep");
  fs::create_directory_symlink(f.dir / "outside", f.root / "link");
  ASSERT_TRUE(remove_lane_dir(f.store, f.root, "lane-000001"));
  EXPECT_FALSE(fs::exists(f.root));
  EXPECT_EQ(read_bytes(f.dir / "outside" / "keep"), "keep");
}

TEST(LaneDirRemoval, RefusesADirectoryThatIsNotThisStoresLane) {
  LaneFixture f;
  const fs::path other_store = f.dir / "other" / ".varn";
  fs::create_directories(other_store);
  // Wrong store, wrong marker, no markers at all, a link standing for the lane root.
  EXPECT_EQ(remove_lane_dir(other_store, f.root, "lane-000001").error().error,
            foreign_lane_dir_error());
  // The store is right this time, but `lane-id` holds lane-000001, so the marker alone causes the
  // refusal.
  EXPECT_FALSE(remove_lane_dir(f.store, f.root, "lane-000002"));
  write_bytes(f.dir / "plain" / "file", "x");
  EXPECT_FALSE(remove_lane_dir(f.store, f.dir / "plain", "lane-000001"));
  // The pointers behind the link are the right ones, so only the rule against links can refuse it.
  fs::create_directory_symlink(f.root, f.dir / "alias");
  EXPECT_FALSE(remove_lane_dir(f.store, f.dir / "alias", "lane-000001"));
  EXPECT_TRUE(fs::exists(f.root / "src" / "main.c"));
  EXPECT_TRUE(fs::exists(f.dir / "plain" / "file"));
}

}  // namespace
}  // namespace varn::core
