#pragma once
// The file primitives every state file goes through: the atomic whole-file write, the retried
// rename and reads with their fixed sleep schedule, short text files, raw id lists, and emptying
// a directory but one entry.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::core {

using IoResult = std::expected<void, std::error_code>;
using Bytes = std::vector<std::uint8_t>;

// Files that hold secrets (plain key maps) are created private to the owner.
enum class FileMode : std::uint8_t { kShared, kPrivate };

// Replaces the target's whole content: a staging file beside it, flushed to stable storage,
// renamed over the target, then the directory flushed so the rename itself survives a crash. A
// failure at any step removes the staging file again.
IoResult write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                      FileMode mode = FileMode::kShared);
IoResult write_atomic(const std::filesystem::path& target, std::string_view text,
                      FileMode mode = FileMode::kShared);
// Replaces a derived file (an index the store can rebuild from what it derives from): staged
// beside the target and renamed over it, so a reader sees the old file or the new one whole, but
// not flushed, and taking no crash step. A crash may lose the new file or leave it short; its
// readers check it and rebuild it. A failure removes the staging file again.
IoResult write_derived_file(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes);
// Makes write_atomic and append_counted of exactly this target fail with the error before they
// write anything, the way a full disk fails the first write, so tests can watch what a verb says
// of it; none restores normal running.
void fail_atomic_write_for_testing(const std::optional<std::filesystem::path>& target,
                                   std::error_code error = {});

// A file that only grows and counts its records in its header, appended to in two flushed steps:
// `records` are written at `offset` (the end of the counted records; whatever a killed append
// left from there on is written over, and cut where it reaches further), then `count` at
// `count_offset`. Killed between the two, the file holds bytes after its counted records, which
// its readers never look at. The file is the open `fd`; `target` names it.
IoResult append_counted(int fd, const std::filesystem::path& target, std::uint64_t offset,
                        std::span<const std::uint8_t> records, std::uint64_t count_offset,
                        std::span<const std::uint8_t> count);

// Writes every byte to an open file, going on after an interrupted write.
IoResult write_all(int fd, std::span<const std::uint8_t> bytes);
// Writes every byte at the offset, resuming after a short or interrupted write.
IoResult write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Writes the whole file in place: created or truncated, never through a link and only into a
// regular file (a FIFO or a device in its place is refused at once), not flushed.
IoResult write_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
IoResult write_in_place(const std::filesystem::path& path, std::string_view text);

// The staging name write_atomic uses for a target and counter value: ".<name>.<pid>.<n>.tmp".
std::string atomic_staging_name(const std::filesystem::path& target, std::uint64_t counter);
// A counter value no staging name of this process has taken yet.
std::uint64_t take_staging_counter();

// The name a file of the working tree is written under before it is renamed over `name`:
// ".<name>.<pid>.<n>.varn-tmp". A writer killed between the two steps leaves it behind, so its
// shape is fixed and recognised by is_tree_staging_name: captures pass such files over rather
// than record them as the user's.
std::string tree_staging_name(std::string_view name, std::uint64_t counter);
// Whether a file name (one component, no directory) has the shape tree_staging_name gives.
bool is_tree_staging_name(std::string_view name);
// Whether the last name of a slash-separated path has that shape.
bool is_tree_staging_path(std::string_view path);
// Whether a name of that shape was given by a process that no longer runs (this one runs).
bool tree_staging_owner_gone(std::string_view name);
// A staging name's fields: the name written beside (`target`) and the writer's pid, as written.
struct StagingNameFields {
  std::string_view target;
  std::string_view pid;
};
// The fields of a staging name ".<name>.<pid>.<n><mark>": the tree writer's (mark ".varn-tmp")
// or the atomic writer's (".tmp"); none for a name of another shape.
std::optional<StagingNameFields> parse_staging_name(std::string_view name, std::string_view mark);
// The fields of a name of the tree writer's staging shape; none for any other name.
std::optional<StagingNameFields> parse_tree_staging_name(std::string_view name);
// The longest directory entry; a file whose own staging name would be longer is staged under
// kTreeStagingFallback instead.
inline constexpr std::size_t kTreeStagingNameMax = 255;
inline constexpr std::string_view kTreeStagingFallback = "tree-file";
// How long the staging name of a name `name_size` bytes long is, under a pid and a counter of
// those many digits.
std::size_t tree_staging_name_size(std::size_t name_size, std::size_t pid_digits,
                                   std::size_t counter_digits);

// An open file descriptor owned by one scope: closed when the scope ends, or earlier by close(),
// which reports a failure of the close itself (a write's last error can surface there).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  IoResult close();

 private:
  int fd_;
};

// A file opened for reading the way the reads below open it: without waiting for a writer, and
// refused unless it is a regular file (a directory with the system's is-a-directory error,
// anything else but a regular file with not_regular_file_error). `size` is its size when opened.
// Where a file lies on disk and how it stood when opened: a rename over it changes the inode,
// and any write in place the size or the change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct OpenedForRead {
  OwnedFd fd;
  std::uint64_t size = 0;
  FileIdentity identity;
};
std::expected<OpenedForRead, std::error_code> open_regular_for_read(
    const std::filesystem::path& path, bool follow_link = true);

// Flushes a directory's entries to stable storage. The files in it are already complete and in
// place, so a failure does not fail the write: it is told once as a warning naming the directory
// (codec::flush_directory), and not at all where the file system cannot flush directories.
void sync_directory(const std::filesystem::path& dir);
// Flushes an open file's data to stable storage.
IoResult sync_fd(int fd);

// Makes the directory and the parents it lacks. Making one is a durable step, named `step`; a
// directory already there takes none, so a verb counts no step it does not take.
std::error_code create_directories_step(const std::filesystem::path& dir, const char* step);

IoResult rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// No bound on what a read takes.
inline constexpr std::uint64_t kNoReadBound = std::numeric_limits<std::uint64_t>::max();
// The state files that hold a name or a few lines of text (`identity`, `dock`, `shallow`, the
// lane pointers) are far below this; a file past it is no such text and is not read whole.
inline constexpr std::uint64_t kShortTextBound = 64 * 1024;

// The reads below open without waiting and refuse, unread, anything but a regular file: a
// directory with the system's is-a-directory error, a named pipe, socket or device with
// "not a regular file". A file larger than `bound` is refused unread with the file-too-large
// error; one that cannot be held in memory with the out-of-memory error.
std::expected<Bytes, std::error_code> read_with_retry(const std::filesystem::path& path,
                                                      std::uint64_t bound = kNoReadBound);
// As read_with_retry, but a missing file is retried too.
std::expected<Bytes, std::error_code> read_with_retry_missing(const std::filesystem::path& path,
                                                              std::uint64_t bound = kNoReadBound);
// A whole read with the file still open: what was read stays tied to that file (its inode is not
// reused while the descriptor is held) whatever is renamed over its path later.
struct HeldRead {
  Bytes bytes;
  OwnedFd fd;
};
std::expected<HeldRead, std::error_code> read_with_retry_held(const std::filesystem::path& path,
                                                              bool retry_missing);
// A growing state file opened to read and write in place: never through a link (the open fails
// with the system's too-many-links error), and only a regular file.
std::expected<OwnedFd, std::error_code> open_growing_file(const std::filesystem::path& path);
// Up to `size` bytes from `offset` of an open file; fewer only where the file ends.
std::expected<Bytes, std::error_code> read_at(int fd, std::uint64_t offset, std::size_t size);

// One read without retry; a missing file is the not-found error.
std::expected<Bytes, std::error_code> read_file_once(const std::filesystem::path& path,
                                                     std::uint64_t bound = kNoReadBound);
// The error those reads give for a path that holds no regular file (nor a directory).
std::error_code not_regular_file_error();
// Reads an open file from where it stands to its end into the caller's buffer, which keeps its
// capacity from one call to the next: `size` bytes are expected. False, with the buffer emptied,
// once more than `bound` bytes have come (a file that grew past it while it was read).
std::expected<bool, std::error_code> read_fd_into(int fd, std::size_t size, Bytes& out,
                                                  std::uint64_t bound);

// One read of a small state file varn writes itself (a pointer, a registry file, a record of a
// few lines), within kShortTextBound. A link in its place is "not a regular file", never
// followed: what another file holds must not be read, nor shown, as this one's text.
std::expected<Bytes, std::error_code> read_short_state_file(const std::filesystem::path& path);

// The file read once as UTF-8 and trimmed, as read_short_state_file reads it; absent when
// unreadable, a link, past kShortTextBound, not UTF-8 or blank.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

// Text with leading and trailing Unicode white space removed; bytes that are not UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);
// Whether the bytes are valid UTF-8.
using codec::is_valid_utf8;

// A raw list of 32-byte ids: no header, no count, no separator.
Bytes encode_id_set(const std::set<codec::Oid>& ids);
// Splits the bytes into 32-byte ids, duplicates collapsing; a length that is not a multiple of
// 32 is refused whole. `name` is the file's entry name, used only in the message.
codec::CodecResult<std::set<codec::Oid>> decode_id_set(std::span<const std::uint8_t> bytes,
                                                       std::string_view name);
// The malformed-length text of an id-list file named `name` holding `length` bytes.
std::string malformed_id_list_message(std::string_view name, std::uint64_t length);

// An I/O failure as the codec error users see: Backend with the error's display text.
codec::CodecError io_error_backend(const std::error_code& error);

struct PathError {
  std::filesystem::path path;
  std::error_code error;
};

// Removes every entry of the directory but the kept names; links are removed, never followed.
// The walk goes on past failures and returns the first.
std::expected<void, PathError> empty_dir_except(const std::filesystem::path& dir,
                                                std::span<const std::string_view> kept);
inline std::expected<void, PathError> empty_dir_except(const std::filesystem::path& dir,
                                                       std::string_view kept) {
  return empty_dir_except(dir, std::span<const std::string_view>(&kept, 1));
}

// The retry schedule shared by the state files' rename and reads (17 attempts) and, one attempt
// shorter, by the pack reads (16 attempts).
inline constexpr int kStateFileAttempts = 17;
inline constexpr int kPackReadAttempts = 16;

// The sleep after the given failed attempt (1-based): 1, 2, 4, 8, 16, then 25 ms.
std::chrono::milliseconds retry_sleep_after(int attempt);

// Whether an error may clear up if tried again: access denied, or the file busy in another
// process; not-found only when asked.
bool is_retryable(const std::error_code& error, bool retry_missing);

// The sleep between attempts. Tests replace it to observe the schedule without waiting; the
// previous hook is returned.
using SleepHook = void (*)(std::chrono::milliseconds);
SleepHook set_retry_sleep_hook(SleepHook hook);
void retry_sleep(std::chrono::milliseconds duration);

// Runs `attempt` (returning std::expected<T, std::error_code>) under the schedule: a success or
// a non-retryable error ends it at once; the last attempt's result is returned as it is.
template <class F>
auto run_with_retry(int attempts, bool retry_missing, F&& attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto result = attempt();
    if (result || n >= attempts || !is_retryable(result.error(), retry_missing)) return result;
    retry_sleep(retry_sleep_after(n));
  }
}

}  // namespace varn::core
