#pragma once
// The lane registry: one directory per lane under the store's `lanes` entry, and the two pointer
// files of a lane's own `.varn`. Registry files are written whole through a staging file and a
// rename (a writer killed part way leaves the old file or none, never an empty one), without the
// store lock, and read once without retry.
//
// Lane ids come from files and command words and become directory names, so every id is checked
// against the dock-name characters before it is joined to a path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

struct LaneRecord {
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> name;
  std::uint64_t heartbeat = 0;
  bool landed = false;
  bool hold_restricted = false;
  // The `heartbeat` file did not read as a number: `heartbeat` is then the time the entry was
  // last written, or 0 when even that is unknown, which no sweep may take for stale.
  bool heartbeat_unread = false;

  bool operator==(const LaneRecord&) const = default;
};

// 1 to 255 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_lane_id(std::string_view id);

// The error a writer returns for an id that is not a valid lane id.
std::error_code invalid_lane_id_error();
// The error remove_lane_dir returns when the directory is not this store's lane.
std::error_code foreign_lane_dir_error();

std::filesystem::path lane_entry_path(const StoreLayout& layout, std::string_view id);

// A spawn's claim on its lane while it runs: the entry's `spawning` file, which the spawning
// process holds locked. The lock ends with the process however it ends, so a `spawning` file
// nobody holds is a spawn that stopped before its lane was whole.
class LaneSpawnMark {
 public:
  LaneSpawnMark() = default;
  // Takes over an open descriptor of the locked file.
  explicit LaneSpawnMark(int fd) : fd_(fd) {}
  LaneSpawnMark(const LaneSpawnMark&) = delete;
  LaneSpawnMark& operator=(const LaneSpawnMark&) = delete;
  LaneSpawnMark(LaneSpawnMark&& other) noexcept;
  LaneSpawnMark& operator=(LaneSpawnMark&& other) noexcept;
  ~LaneSpawnMark();

 private:
  int fd_ = -1;
};

enum class LaneSpawnState : std::uint8_t {
  kFinished,  // no `spawning` file: the spawn finished, or the entry was written otherwise
  kRunning,   // its spawn still runs (or the file cannot be judged)
  kEnded,     // its spawn ended before the lane was whole
};

// Registers a new lane: fails (file exists) when an entry of the id is there already. With a
// mark, the entry's first file is `spawning`, locked into the mark, so no entry of this spawn
// is ever without it until finish_lane_spawn. An owner is written next, before `path` makes the
// entry visible. A registration that fails after it claimed the id removes its entry again.
IoResult write_lane_entry(const StoreLayout& layout, std::string_view id,
                          const std::filesystem::path& lane_root,
                          const std::optional<std::string>& name, bool hold_restricted,
                          std::uint64_t heartbeat, LaneSpawnMark* mark = nullptr,
                          const std::optional<std::string>& owner = std::nullopt);
// The lane is whole: removes its `spawning` file, then lets the lock go.
IoResult finish_lane_spawn(const StoreLayout& layout, std::string_view id, LaneSpawnMark& mark);
LaneSpawnState lane_spawn_state(const StoreLayout& layout, std::string_view id);
IoResult write_lane_name(const StoreLayout& layout, std::string_view id, std::string_view name);
IoResult touch_lane_heartbeat(const StoreLayout& layout, std::string_view id,
                              const std::filesystem::path& lane_root, std::uint64_t now);

// Absent when the id is not a valid lane id or the entry's `path` cannot be read.
std::optional<LaneRecord> load_lane_entry(const StoreLayout& layout, std::string_view id);
// Every entry that loads, sorted by id.
std::vector<LaneRecord> load_lane_registry(const StoreLayout& layout);
// The session recorded as the lane's owner, trimmed; absent when the id is not a valid lane id or
// the `owner` file is missing, unreadable or blank.
std::optional<std::string> read_lane_owner(const StoreLayout& layout, std::string_view id);
bool lane_entry_exists(const StoreLayout& layout, std::string_view id);

// The ids, sorted, of entries a spawn cut short before it wrote `path`: no readable `path`, and
// either a `spawning` mark nobody holds or nothing in them at all. No lane verb can name such an
// entry, no lane stands behind it, and it only keeps its id from being used.
std::vector<std::string> unregistered_lane_remains(const StoreLayout& layout);
// Removes one such entry, judged again just before: an empty one by rmdir alone, which leaves a
// directory someone is filling; a failure is the system's error.
IoResult remove_unregistered_lane_remains(const StoreLayout& layout, std::string_view id);
IoResult remove_lane_entry(const StoreLayout& layout, std::string_view id);

IoResult write_lane_pointers(const std::filesystem::path& lane_varn_dir,
                             const std::filesystem::path& store_dir, std::string_view id);

// Whether the lane root and its `.varn` are real directories (not links) whose `store` names this
// store directory and whose `lane-id` is the id: a registry entry may outlive its lane, and
// another repository may since sit at the path it names.
bool is_store_lane_dir(const std::filesystem::path& store_dir,
                       const std::filesystem::path& lane_root, std::string_view id);

// Whether the lane root is a real directory holding nothing but, at most, a `.varn` with the files
// a spawn writes before the lane's tree (its seeds, its pointers, their staging files), any
// pointer among them naming this store and this id: what a spawn or a reap killed part way
// leaves of a lane, which may go without its marker.
bool is_unfinished_lane_dir(const std::filesystem::path& store_dir,
                            const std::filesystem::path& lane_root, std::string_view id);

// Removes a lane's whole working directory, `.varn/lane-id` last, and writes the marker back
// when the last removals fail. Before touching anything it confirms `is_store_lane_dir` with the
// marker as the id, or `is_unfinished_lane_dir`, whose few files go in any order.
std::expected<void, PathError> remove_lane_dir(const std::filesystem::path& store_dir,
                                               const std::filesystem::path& lane_root,
                                               std::string_view marker);

}  // namespace varn::core
