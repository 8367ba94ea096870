#include "varn-core/store/lanes_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

class LaneErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.lane"; }
  std::string message(int condition) const override {
    switch (condition) {
      case 1:
        return "not a lane id (only letters, digits, '-' and '_' may name a lane)";
      case 2:
        return "its .varn/store and .varn/lane-id do not name this store's lane, or it is a "
               "link — refusing to remove it";
      default:
        return "lane registry error";
    }
  }
};

const LaneErrorCategory& lane_category() {
  static const LaneErrorCategory category;
  return category;
}

IoResult create_dirs(const fs::path& dir, const char* step) {
  if (const std::error_code ec = create_directories_step(dir, step)) return std::unexpected(ec);
  return {};
}

bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

std::optional<std::uint64_t> modified_secs(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// The newest of the entry directory's and its `heartbeat` file's modification times: a beat
// truncated by a killed writer still carries the time of that write.
std::optional<std::uint64_t> lane_entry_written_at(const fs::path& entry) {
  const auto dir = modified_secs(entry);
  const auto beat = modified_secs(entry / "heartbeat");
  if (dir && beat) return std::max(*dir, *beat);
  return dir ? dir : beat;
}

bool names_store(const fs::path& pointer, const fs::path& store_dir) {
  std::error_code ec;
  if (fs::equivalent(pointer, store_dir, ec) && !ec) return true;
  return same_path(pointer, store_dir);
}

constexpr std::string_view kLaneSpawningName = "spawning";

}  // namespace

LaneSpawnMark::LaneSpawnMark(LaneSpawnMark&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LaneSpawnMark& LaneSpawnMark::operator=(LaneSpawnMark&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LaneSpawnMark::~LaneSpawnMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_valid_lane_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::error_code invalid_lane_id_error() {
  return {1, lane_category()};
}
std::error_code foreign_lane_dir_error() {
  return {2, lane_category()};
}

fs::path lane_entry_path(const StoreLayout& layout, std::string_view id) {
  return lanes_path(layout) / std::string(id);
}

namespace {

// The entry's files in the order a spawn killed part way may leave them: the mark, then whose
// the lane is, then `path`, the file that makes the entry visible, then the rest.
IoResult fill_lane_entry(const fs::path& entry, const fs::path& lane_root,
                         const std::optional<std::string>& name, bool hold_restricted,
                         std::uint64_t heartbeat, LaneSpawnMark* mark,
                         const std::optional<std::string>& owner) {
  if (mark != nullptr) {
    // Locked as soon as it exists; killed in between, it is a file nobody holds, which says the
    // same as a spawn that ended.
    const fs::path spawning = entry / std::string(kLaneSpawningName);
    crash_point("lanes: mark spawn", spawning.c_str());
    const int fd =
        ::open(spawning.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    *mark = LaneSpawnMark(fd);
  }
  // Before `path`: an entry any verb can see always says whose it is, so the session that
  // spawned it may sweep what its spawn left.
  if (owner) {
    if (auto r = write_atomic(entry / "owner", *owner); !r) return r;
  }
  if (auto r = write_atomic(entry / "path", lane_root.string()); !r) return r;
  if (name) {
    if (auto r = write_atomic(entry / "name", *name); !r) return r;
  }
  if (hold_restricted) {
    if (auto r = write_atomic(entry / "hold-restricted", "1"); !r) return r;
  }
  return write_atomic(entry / "heartbeat", std::to_string(heartbeat));
}

}  // namespace

IoResult write_lane_entry(const StoreLayout& layout, std::string_view id, const fs::path& lane_root,
                          const std::optional<std::string>& name, bool hold_restricted,
                          std::uint64_t heartbeat, LaneSpawnMark* mark,
                          const std::optional<std::string>& owner) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  const fs::path entry = lane_entry_path(layout, id);
  // The entry's directory is the claim on the id: two spawns that both found it free cannot both
  // register under it.
  if (auto r = create_dirs(entry.parent_path(), "lanes: mkdir"); !r) return r;
  crash_point("lanes: claim entry", entry.c_str());
  if (::mkdir(entry.c_str(), 0777) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  auto filled = fill_lane_entry(entry, lane_root, name, hold_restricted, heartbeat, mark, owner);
  if (!filled) {
    // A registration that did not finish (a full disk, a refused write) is taken back whole: left,
    // it would stand as a lane that has no folder. The mark goes only after the entry, so no one
    // takes the entry for a spawn's remains while it is still being removed.
    std::error_code ignored;
    crash_point("lanes: remove entry", entry.c_str());
    fs::remove_all(entry, ignored);
    if (mark != nullptr) *mark = LaneSpawnMark();
  }
  return filled;
}

IoResult finish_lane_spawn(const StoreLayout& layout, std::string_view id, LaneSpawnMark& mark) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  // Removed while still locked: no one can take the lane's spawn for ended in between.
  const fs::path spawning = lane_entry_path(layout, id) / std::string(kLaneSpawningName);
  crash_point("lanes: unmark spawn", spawning.c_str());
  const bool removed = ::unlink(spawning.c_str()) == 0 || errno == ENOENT;
  const int error = errno;
  mark = LaneSpawnMark();
  if (!removed) return std::unexpected(std::error_code(error, std::generic_category()));
  return {};
}

LaneSpawnState lane_spawn_state(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return LaneSpawnState::kRunning;
  const fs::path spawning = lane_entry_path(layout, id) / std::string(kLaneSpawningName);
  const int fd = ::open(spawning.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? LaneSpawnState::kFinished : LaneSpawnState::kRunning;
  // A lock held, or one that cannot be tried, is not taken for an ended spawn.
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free ? LaneSpawnState::kEnded : LaneSpawnState::kRunning;
}

IoResult write_lane_name(const StoreLayout& layout, std::string_view id, std::string_view name) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  return write_atomic(lane_entry_path(layout, id) / "name", name);
}

IoResult touch_lane_heartbeat(const StoreLayout& layout, std::string_view id,
                              const fs::path& lane_root, std::uint64_t now) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  const fs::path entry = lane_entry_path(layout, id);
  if (auto r = create_dirs(entry, "lanes: mkdir entry"); !r) return r;
  // A `path` that does not read (missing, or left empty by a spawn killed while writing it) hides
  // the entry from every listing and from `lane rm`, so the open writes it again.
  if (!read_trimmed_text(entry / "path")) {
    // A verb run at the lane's root opens it as "."; the entry must name the lane from anywhere.
    std::error_code canon_ec;
    fs::path canonical = fs::canonical(lane_root, canon_ec);
    if (canon_ec) canonical = fs::absolute(lane_root, canon_ec).lexically_normal();
    if (canon_ec) canonical = lane_root;
    if (auto r = write_atomic(entry / "path", canonical.string()); !r) return r;
  }
  // Every open of the lane rewrites this file: one killed half way must leave the old beat, not
  // an empty file that would make a live lane look abandoned to `lane gc`.
  if (auto r = write_atomic(entry / "heartbeat", std::to_string(now)); !r) return r;
  // A spawn that ended unfinished left its mark; once a verb has opened the lane, work of the
  // user's may be in it, so it no longer counts as a half-made lane to reap. A marker that cannot
  // go is left: it only adds a hint.
  if (lane_spawn_state(layout, id) == LaneSpawnState::kEnded) {
    crash_point("lanes: unmark spawn", (entry / std::string(kLaneSpawningName)).c_str());
    ::unlink((entry / std::string(kLaneSpawningName)).c_str());
  }
  return {};
}

std::optional<LaneRecord> load_lane_entry(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::nullopt;
  const fs::path entry = lane_entry_path(layout, id);
  auto path = read_trimmed_text(entry / "path");
  if (!path) return std::nullopt;
  LaneRecord record;
  record.id = std::string(id);
  record.path = fs::path(*path);
  record.name = read_trimmed_text(entry / "name");
  const auto beat = read_trimmed_text(entry / "heartbeat");
  const auto parsed = beat ? codec::parse_plus_decimal_u64(*beat) : std::nullopt;
  if (parsed) {
    record.heartbeat = *parsed;
  } else {
    // A beat that does not read (missing, left empty by an older writer killed half way, or
    // garbled) says nothing about the lane's age; the time the entry was last written does, and
    // reading it as 0 would make a live lane the oldest of all, which `lane gc` reaps.
    record.heartbeat_unread = true;
    record.heartbeat = lane_entry_written_at(entry).value_or(0);
  }
  std::error_code ec;
  record.landed = fs::exists(fs::status(entry / "landed", ec));
  record.hold_restricted = fs::exists(fs::status(entry / "hold-restricted", ec));
  return record;
}

std::vector<LaneRecord> load_lane_registry(const StoreLayout& layout) {
  std::vector<std::string> names = lane_dir_names(lanes_path(layout));
  std::sort(names.begin(), names.end());
  return load_lane_records(layout, names);
}

std::optional<std::string> read_lane_owner(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::nullopt;
  return read_trimmed_text(lane_entry_path(layout, id) / "owner");
}

bool lane_entry_exists(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return false;
  std::error_code ec;
  return fs::is_directory(lane_entry_path(layout, id), ec);
}

namespace {

enum class LaneRemains : std::uint8_t { kNone, kEmpty, kSpawnEnded };

LaneRemains lane_remains_kind(const StoreLayout& layout, std::string_view id) {
  const fs::path entry = lane_entry_path(layout, id);
  if (!is_real_directory(entry)) return LaneRemains::kNone;
  // A `path` that is there at all, readable or not, is left to the verbs that read entries.
  std::error_code ec;
  if (fs::symlink_status(entry / "path", ec).type() != fs::file_type::not_found) {
    return LaneRemains::kNone;
  }
  ec.clear();
  fs::directory_iterator it(entry, ec);
  if (ec) return LaneRemains::kNone;
  if (it == fs::directory_iterator()) return LaneRemains::kEmpty;
  return lane_spawn_state(layout, id) == LaneSpawnState::kEnded ? LaneRemains::kSpawnEnded
                                                                : LaneRemains::kNone;
}

}  // namespace

std::vector<std::string> unregistered_lane_remains(const StoreLayout& layout) {
  std::vector<std::string> ids;
  for (std::string& name : lane_dir_names(lanes_path(layout))) {
    if (is_valid_lane_id(name) && lane_remains_kind(layout, name) != LaneRemains::kNone) {
      ids.push_back(std::move(name));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

IoResult remove_unregistered_lane_remains(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  const fs::path entry = lane_entry_path(layout, id);
  switch (lane_remains_kind(layout, id)) {
    case LaneRemains::kNone:
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    case LaneRemains::kEmpty:
      crash_point("lanes: remove entry", entry.c_str());
      if (::rmdir(entry.c_str()) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      return {};
    case LaneRemains::kSpawnEnded:
      break;
  }
  return remove_lane_entry(layout, id);
}

IoResult remove_lane_entry(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  std::error_code ec;
  const fs::path entry = lane_entry_path(layout, id);
  crash_point("lanes: remove entry", entry.c_str());
  fs::remove_all(entry, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

IoResult write_lane_pointers(const fs::path& lane_varn_dir, const fs::path& store_dir,
                             std::string_view id) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  // A lane's own `.varn` holds its keyring and escrow: private, as the primary's is.
  if (auto made = create_store_directory(lane_varn_dir); !made) {
    return std::unexpected(made.error().error);
  }
  if (auto r = write_atomic(lane_varn_dir / std::string(kStorePointerName), store_dir.string());
      !r) {
    return r;
  }
  return write_atomic(lane_varn_dir / std::string(kLaneIdName), id);
}

bool is_store_lane_dir(const fs::path& store_dir, const fs::path& lane_root, std::string_view id) {
  const fs::path varn = lane_root / ".varn";
  const auto pointer = read_store_pointer(varn);
  const auto lane_id = read_lane_id(varn);
  return is_real_directory(lane_root) && is_real_directory(varn) && pointer && lane_id &&
         *lane_id == id && names_store(*pointer, store_dir);
}

namespace {

// The files a spawn writes into a lane's `.varn` before its tree, and the staging names they
// pass through.
bool lane_seed_name(std::string_view name) {
  static constexpr std::string_view kSeeds[] = {"heads", "tip", "never-materialized", "store",
                                                "lane-id"};
  const auto seed = [](std::string_view n) {
    return std::ranges::find(kSeeds, n) != std::end(kSeeds);
  };
  if (seed(name)) return true;
  // ".<name>.<pid>.<n>.tmp", as write_atomic stages them.
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(1, name.size() - 5);
  for (int field = 0; field < 2; ++field) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    const std::string_view digits = rest.substr(dot + 1);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    rest = rest.substr(0, dot);
  }
  return seed(rest);
}

// The names of a real directory's entries; none when it cannot be listed or holds anything but
// regular files and (when allowed) the one directory named.
std::optional<std::vector<std::string>> plain_entries(const fs::path& dir,
                                                      std::string_view allowed_dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    const bool ok = fs::is_directory(st) ? name == allowed_dir : fs::is_regular_file(st);
    if (!ok) return std::nullopt;
    names.push_back(name);
  }
  if (ec) return std::nullopt;
  return names;
}

}  // namespace

bool is_unfinished_lane_dir(const fs::path& store_dir, const fs::path& lane_root,
                            std::string_view id) {
  if (!is_real_directory(lane_root)) return false;
  const auto outer = plain_entries(lane_root, ".varn");
  if (!outer || outer->size() > 1 || (outer->size() == 1 && outer->front() != ".varn")) {
    return false;
  }
  if (outer->empty()) return true;
  const fs::path varn = lane_root / ".varn";
  const auto inner = plain_entries(varn, {});
  if (!inner || !std::ranges::all_of(*inner, lane_seed_name)) return false;
  // Whichever marker is already written must be this lane's: another store's lane, or another
  // lane, is never taken for this one's beginnings.
  if (std::ranges::find(*inner, std::string(kStorePointerName)) != inner->end()) {
    if (const auto pointer = read_store_pointer(varn); pointer && !names_store(*pointer, store_dir))
      return false;
  }
  if (std::ranges::find(*inner, std::string(kLaneIdName)) != inner->end()) {
    if (const auto lane_id = read_lane_id(varn); lane_id && *lane_id != id) return false;
  }
  return true;
}

std::expected<void, PathError> remove_lane_dir(const fs::path& store_dir, const fs::path& lane_root,
                                               std::string_view marker) {
  if (!is_store_lane_dir(store_dir, lane_root, marker)) {
    if (!is_unfinished_lane_dir(store_dir, lane_root, marker)) {
      return std::unexpected(PathError{lane_root, foreign_lane_dir_error()});
    }
    // A spawn killed before its tree, or a reap killed after the store pointer went: nothing in
    // it but what varn wrote, so it goes whole.
    const fs::path varn = lane_root / ".varn";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(varn, ec))) {
      if (auto emptied = empty_dir_except(varn, std::span<const std::string_view>{}); !emptied) {
        return emptied;
      }
      crash_point("lanes: remove unfinished .varn", varn.c_str());
      if (!fs::remove(varn, ec) && ec) return std::unexpected(PathError{varn, ec});
    }
    crash_point("lanes: remove unfinished lane", lane_root.c_str());
    if (!fs::remove(lane_root, ec) && ec) return std::unexpected(PathError{lane_root, ec});
    return {};
  }
  const fs::path varn = lane_root / ".varn";
  // Both sweeps run whatever the first meets, so a re-run has less left to do; the first failure
  // is the one reported. The marker is the store pointer and the id together, so a half-reaped
  // lane is still recognised as this store's and a re-run finishes it; the id goes last.
  const std::string_view marker_files[] = {kStorePointerName, kLaneIdName};
  const std::string pointer = read_store_pointer(varn).value_or(store_dir).string();
  const auto outer = empty_dir_except(lane_root, ".varn");
  const auto inner = empty_dir_except(varn, marker_files);
  if (!outer) return outer;
  if (!inner) return inner;
  const fs::path pointer_file = varn / std::string(kStorePointerName);
  const fs::path id_file = varn / std::string(kLaneIdName);
  std::error_code ec;
  crash_point("lanes: remove store pointer", pointer_file.c_str());
  fs::remove(pointer_file, ec);
  if (ec) return std::unexpected(PathError{pointer_file, ec});
  crash_point("lanes: remove lane id", id_file.c_str());
  fs::remove(id_file, ec);
  if (ec) {
    (void)write_in_place(pointer_file, pointer);
    return std::unexpected(PathError{id_file, ec});
  }

  fs::path failed;
  fs::remove(varn, ec);
  if (ec) {
    failed = varn;
  } else {
    fs::remove(lane_root, ec);
    if (ec) failed = lane_root;
  }
  if (!ec) return {};
  std::error_code restore_ec;
  fs::create_directories(varn, restore_ec);
  if (!restore_ec) {
    (void)write_in_place(pointer_file, pointer);
    (void)write_in_place(id_file, marker);
  }
  return std::unexpected(PathError{failed, ec});
}

}  // namespace varn::core
