/*
 * Checks the layout rules: which directory an entry resolves to, what counts as a lane or as store
 * state, how pointer files read, which modes files and directories end up with, and which dock
 * names pass. Path rules are tried on layouts built by hand from paths that need not exist, while
 * the rest works on real files in a temporary directory. The private-directory test takes a fresh
 * one for each case, because each case puts something different at the same name and may change
 * modes.
 */
#include "varn-core/store/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// The table's span has exactly kEntryCount rows, so both sets reach that size only when no kind
// and no name repeats. A row's index is not its kind's number: row 19 is `tip`, whose kind is 27,
// so a row must be looked up through entry_spec and not by indexing with the kind.
TEST(StoreLayout, TableHoldsEveryKindOnceInRowOrder) {
  const auto table = store_entry_table();
  std::set<int> kinds;
  std::set<std::string_view> names;
  for (const EntrySpec& spec : table) {
    kinds.insert(static_cast<int>(spec.kind));
    names.insert(spec.name);
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(&entry_spec(spec.kind), &spec);
    // An outside entry must say why it is outside, and a pointer or view entry must leave the
    // reason empty.
    EXPECT_EQ(spec.view_class == ViewClass::kOutside, !spec.outside_reason.empty()) << spec.name;
  }
  EXPECT_EQ(kinds.size(), kEntryCount);
  EXPECT_EQ(names.size(), kEntryCount);
  EXPECT_EQ(table[0].name, "identity");
  EXPECT_EQ(table[3].name, "keyring");
  EXPECT_EQ(table[19].name, "tip");
  EXPECT_EQ(static_cast<int>(table[19].kind), 27);
  EXPECT_EQ(table[41].name, "lanes");
  EXPECT_EQ(entry_spec(EntryKind::kDock).view_slot, 3);
}

// With two different directories, an entry resolved against the wrong one shows up at once. The
// keyring and escrow belong to the position, while the graph, the lost entry and the public id
// belong to the shared store.
TEST(StoreLayout, EntriesResolveAgainstTheirOwnDirectory) {
  const StoreLayout lane{"/repo/.varn", "/lane/.varn", {}};
  EXPECT_EQ(graph_path(lane), fs::path("/repo/.varn/graph"));
  EXPECT_EQ(lost_path(lane), fs::path("/repo/.varn/lost"));
  EXPECT_EQ(keyring_path(lane), fs::path("/lane/.varn/keyring"));
  EXPECT_EQ(escrow_path(lane), fs::path("/lane/.varn/escrow"));
  EXPECT_EQ(working_change_path(lane), fs::path("/lane/.varn/working-change"));
  EXPECT_EQ(stale_disk_unverified_path(lane), fs::path("/lane/.varn/stale-disk-unverified"));
  EXPECT_EQ(id_pub_path(lane), fs::path("/repo/.varn/id.pub"));
  EXPECT_EQ(git_mirror_path(lane), fs::path("/repo/.varn/git-mirror"));
}

TEST(StoreLayout, LaneIsTwoDifferentDirectoriesComparedByComponent) {
  EXPECT_FALSE(is_lane_position({"/r/.varn", "/r/.varn/", {}}));
  EXPECT_FALSE(is_lane_position({"/r/.varn", "\\r\\.varn", {}}));
  EXPECT_FALSE(is_lane_position({"r//.varn", "r/./.varn", {}}));
  // The leading separator still counts: `/r/.varn` and `r/.varn` have the same named components,
  // yet they make a lane because one is absolute and the other relative.
  EXPECT_TRUE(is_lane_position({"/r/.varn", "/l/.varn", {}}));
  EXPECT_TRUE(is_lane_position({"/r/.varn", "r/.varn", {}}));
}

// Neither an unknown name nor the lock file is a table entry, so a directory holding just those
// has no store state. One table entry is enough, even an empty `lanes` directory, and so is a
// `lane-id` alone.
TEST(StoreLayout, StoreEntriesProbe) {
  TempDir dir;
  const fs::path varn = dir / ".varn";
  fs::create_directories(varn);
  write_bytes(varn / "unknown", "x");
  write_bytes(varn / "store.lock", "");
  EXPECT_FALSE(has_store_entries(varn));
  fs::create_directories(varn / "lanes");
  EXPECT_TRUE(has_store_entries(varn));

  const fs::path lane = dir / "lane" / ".varn";
  write_bytes(lane / "lane-id", "lane-00aa11");
  EXPECT_TRUE(has_store_entries(lane));
  EXPECT_FALSE(has_store_entries(dir / "missing"));
}

// Both readers get the same content and must agree on it. Blank text and bytes that are not UTF-8
// read as absent, and trimming takes the carriage return along with the newline and the outer
// spaces.
TEST(StoreLayout, PointerFilesReadTrimmedOrAbsent) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"   ", std::nullopt},
      {"\n", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"  /srv/repo/.varn \r\n", "/srv/repo/.varn"},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "store", c.content);
    write_bytes(dir / "lane-id", c.content);
    const auto pointer = read_store_pointer(dir.path());
    // Presence is compared first, so the value is dereferenced just when there is one, and a
    // mismatch is reported without ending the loop.
    EXPECT_EQ(pointer.has_value(), c.expected.has_value()) << c.content;
    if (pointer) {
      EXPECT_EQ(pointer->string(), *c.expected);
    }
    EXPECT_EQ(read_lane_id(dir.path()), c.expected);
  }
  EXPECT_EQ(read_lane_id(dir / "missing"), std::nullopt);
}

// The probe asks whether something stands at the name, not what it is, so a directory there counts
// as well as a file.
TEST(StoreLayout, IdentityExistsAsFileOrDirectory) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_FALSE(identity_exists(layout));
  fs::create_directories(dir / "identity");
  EXPECT_TRUE(identity_exists(layout));
}

TEST(StoreLayout, KeyFilesAreWrittenOwnerOnly) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const Bytes bytes{1, 2, 3};
  for (const EntryKind kind : {EntryKind::kKeyring, EntryKind::kEscrow, EntryKind::kId}) {
    ASSERT_TRUE(write_entry_atomic(layout, kind, bytes));
    // The mask keeps the nine read, write and execute bits, and the comparison is exact: a missing
    // owner bit fails as much as an extra group bit.
    EXPECT_EQ(fs::status(entry_path(layout, kind)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << entry_spec(kind).name;
  }
  // The counterpart of the three above: heads hold no secret, so the mode follows the entry's kind
  // and is not owner-only everywhere.
  EXPECT_EQ(entry_file_mode(EntryKind::kHeads), FileMode::kShared);
}

// The store's directories are made private whatever the umask, and whatever stands at the name
// is judged by lstat: a link is followed only when asked (init's own `.varn` link), otherwise the
// directory it points at keeps its mode.
TEST(StoreLayout, PrivateDirectoryFollowsALinkOnlyWhenAsked) {
  enum class Before { kNothing, kDirectory, kLinkToDirectory, kFile };
  struct Case {
    Before before;
    ExistingDirectory existing;
    std::error_code error;
  };
  const std::error_code exists = std::make_error_code(std::errc::file_exists);
  const std::error_code not_dir = std::make_error_code(std::errc::not_a_directory);
  // kRefuse gives the file-exists error for whatever is already there, be it a directory, a link
  // or a file. The two taking modes differ only on the link, and both reject a plain file as not a
  // directory.
  const Case cases[] = {
      {Before::kNothing, ExistingDirectory::kTake, {}},
      {Before::kNothing, ExistingDirectory::kRefuse, {}},
      {Before::kDirectory, ExistingDirectory::kTake, {}},
      {Before::kDirectory, ExistingDirectory::kRefuse, exists},
      {Before::kLinkToDirectory, ExistingDirectory::kTake, not_dir},
      {Before::kLinkToDirectory, ExistingDirectory::kRefuse, exists},
      {Before::kNothing, ExistingDirectory::kTakeThroughLink, {}},
      {Before::kLinkToDirectory, ExistingDirectory::kTakeThroughLink, {}},
      {Before::kFile, ExistingDirectory::kTakeThroughLink, not_dir},
      {Before::kFile, ExistingDirectory::kTake, not_dir},
      {Before::kFile, ExistingDirectory::kRefuse, exists},
  };
  // This is 0755, chosen to differ from the private 0700, so that both a changed and an untouched
  // mode can be seen.
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  for (const Case& c : cases) {
    // There are three ExistingDirectory values, so the trace number is different for each pair: a
    // link (2) with kRefuse (2) gives 2 * 3 + 2 = 8.
    SCOPED_TRACE(static_cast<int>(c.before) * 3 + static_cast<int>(c.existing));
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path path = dir / "store";
    fs::create_directory(elsewhere);
    // Set explicitly because the mode a new directory gets depends on the umask the test was
    // started with.
    fs::permissions(elsewhere, shared);
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kDirectory:
        fs::create_directory(path);
        fs::permissions(path, shared);
        break;
      case Before::kLinkToDirectory:
        fs::create_directory_symlink(elsewhere, path);
        break;
      case Before::kFile:
        write_bytes(path, "x");
        break;
    }
    // A umask that takes the owner's own bits: the mode is set after the directory is made.
    const mode_t umask_before = ::umask(0277);
    // Under umask 0277 a directory created with mode 0700 comes out as 0500, so the 0700 expected
    // below needs a later mode change. The umask belongs to the whole process, so it is put back
    // right after the call, before anything else creates files.
    const std::error_code made = make_private_directory(path, c.existing);
    ::umask(umask_before);
    EXPECT_EQ(made, c.error) << made.message();
    const bool through_link =
        c.before == Before::kLinkToDirectory && c.existing == ExistingDirectory::kTakeThroughLink;
    // Checked in every case: the link's target may become private only when the call was asked to
    // go through the link.
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
              through_link ? fs::perms::owner_all : shared);
    // This case comes first because the link itself stays in place: symlink_status would not
    // report a directory, as the next branch demands of the other successes.
    if (through_link) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    } else if (!made) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    } else if (c.before == Before::kDirectory) {
      // A refused directory keeps its 0755, so the refusal happened before any mode change.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, shared);
    } else if (c.before == Before::kLinkToDirectory) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    }
  }
}

// The limit of 64 counts bytes: 35 two-byte letters make 70 and are too long. That name also has
// forbidden characters, so its message shows that length is judged first. The check against `main`
// is exact, which lets `Main` and `main2` through.
TEST(StoreLayout, DockNames) {
  const std::string too_long(65, 'a');
  std::string non_ascii;
  for (int i = 0; i < 35; ++i) non_ascii += "é";  // 70 bytes
  struct Case {
    std::string name;
    std::optional<std::string> message;
  } cases[] = {
      {"", "dock name cannot be empty"},
      {too_long, "dock name is too long (max 64 characters)"},
      {non_ascii, "dock name is too long (max 64 characters)"},
      {"main", "'main' is the default dock — it always exists"},
      {"Main", std::nullopt},
      {"main2", std::nullopt},
      {std::string(64, 'z'), std::nullopt},
      {"fix_1-b", std::nullopt},
      {"fix.1", "invalid dock name 'fix.1' — use only letters, digits, '-' and '_'"},
      {"é", "invalid dock name 'é' — use only letters, digits, '-' and '_'"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_dock_name(c.name), c.message) << c.name;
}

}  // namespace
}  // namespace varn::core
