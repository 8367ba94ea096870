/*
 * Does the store's file input and output: bounded reads of regular files, replacement through a
 * staging file and a rename, writes into files that grow, and the names by which staging files are
 * recognised. Whole-file reads pass through open_regular_for_read, which checks the type, and then
 * read_fd_into; the retrying forms repeat both steps. write_atomic writes, syncs, renames and then
 * syncs the directory, an order its durability depends on. Process-wide state is limited to the
 * staging counter, the sleep hook and a write failure that tests can set up.
 */
#include "varn-core/store/atomic_file.hpp"

#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/directory_flush.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

namespace fs = std::filesystem;

// Straight into a buffer of the size the file reported, then on to the end in case it grew:
// captures read every file of a tree this way, so nothing is cleared or copied per file.
std::expected<bool, std::error_code> read_fd_into(int fd, std::size_t size, Bytes& out,
                                                  std::uint64_t bound) {
  // The reported size is a hint: a file that shrank ends early and is cut to what was read, and
  // one that grew goes on through the buffer below.
  out.resize(size);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = 0;
    if (got < out.size()) {
      n = ::read(fd, out.data() + got, out.size() - got);
    } else {
      // Full: look for more (a file that grew, or one whose size was not known) through a
      // buffer that is never cleared.
      std::uint8_t more[65536];
      n = ::read(fd, more, sizeof more);
      if (n > 0) out.insert(out.end(), more, more + n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The end is a read of nothing, not reaching `size`, so even a file of exactly the reported
    // size takes one more read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file of exactly `bound` bytes passes. The check follows each read, as the file may grow
    // past the size seen at the open; false sets this case apart from a system error.
    if (got > bound) {
      out.clear();
      return false;
    }
  }
  out.resize(got);
  return true;
}

namespace {

// Shared by every staging write in the process, so two writes to one target, even from two
// threads, get different staging names.
std::atomic<std::uint64_t> g_staging_counter{0};
std::atomic<SleepHook> g_sleep_hook{nullptr};

// To be called straight after the failing call, before anything else can set errno. In a return
// statement the error is taken before the local descriptors close.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// No errno value says that a path is something other than a regular file, so the condition has a
// category of its own. It has one meaning, hence the message ignores the code.
class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

// Opened without waiting, and refused unless it is a regular file: a named pipe would hold the
// reader until some writer came, and a device such as /dev/zero never ends. A regular file reads
// the same with or without O_NONBLOCK.
std::expected<OpenedForRead, std::error_code> open_regular_for_read(const fs::path& path,
                                                                    bool follow_link) {
  // O_NOCTTY matters for the moment before the type check: without it, opening a terminal device
  // could make it the process's controlling terminal.
  OwnedFd fd(::open(path.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    // A socket cannot be opened at all: it is no file either; nor is a link not to be followed.
    if (errno == ENXIO || (!follow_link && errno == ELOOP)) {
      return std::unexpected(not_regular_file_error());
    }
    return std::unexpected(last_error());
  }
  struct stat st {};
  // Asked of the descriptor and not the path, so type, size and identity belong to the file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // A directory opens read-only without complaint, so it has to be refused here; it keeps its own
  // error code.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Both times are folded into nanoseconds: 2 s and 5 ns become 2000000005. The seconds are
  // widened to 64 bits before they are multiplied.
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino), size,
                              std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                              std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  return OpenedForRead{std::move(fd), size, identity};
}

namespace {

std::expected<HeldRead, std::error_code> read_whole_held(const fs::path& path,
                                                         std::uint64_t bound = kNoReadBound,
                                                         bool follow_link = true) {
  auto opened = open_regular_for_read(path, follow_link);
  if (!opened) return std::unexpected(opened.error());
  const std::size_t size = static_cast<std::size_t>(opened->size);
  // Refused on the reported size before any memory is asked for; read_fd_into applies the bound
  // again to what really arrives.
  if (opened->size > bound) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  OwnedFd fd = std::move(opened->fd);
  Bytes out;
  // A sparse file can claim far more than memory holds: that is an error of this read, not the
  // end of the process.
  try {
    auto read = read_fd_into(fd.get(), size, out, bound);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  // The descriptor goes out with the bytes, so the caller decides how long the file stays open.
  // While it is open, its inode number cannot pass to another file.
  return HeldRead{std::move(out), std::move(fd)};
}

std::expected<Bytes, std::error_code> read_whole(const fs::path& path,
                                                 std::uint64_t bound = kNoReadBound,
                                                 bool follow_link = true) {
  auto read = read_whole_held(path, bound, follow_link);
  if (!read) return std::unexpected(read.error());
  return std::move(read->bytes);
}

}  // namespace

IoResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call wrote nothing and is repeated. An empty span succeeds without a call.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The file is emptied at the open and nothing is synced, so a crash or a failed write can leave it
// empty or cut short. Content that must survive belongs in write_atomic.
IoResult write_in_place(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Not blocking at the open, and only a regular file written: a FIFO put in a file's place
  // would otherwise hold every verb that touches it until something reads the other end.
  crash_point("in place: create", path.c_str());
  OwnedFd fd(::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  crash_point("in place: write", path.c_str());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  // Closed by hand because close can still report a failed write, which the destructor would drop.
  return fd.close();
}

IoResult write_in_place(const fs::path& path, std::string_view text) {
  return write_in_place(path, codec::as_bytes(text));
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Without this check, moving an object onto itself would close its descriptor and leave it
  // empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IoResult OwnedFd::close() {
  const int fd = fd_;
  // Given up before the result is known: Linux releases the number even when close reports an
  // error, and a second close could hit a file another thread has just opened.
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// For a target "heads", process 4242 and counter 7 this gives ".heads.4242.7.tmp". The process id
// keeps two processes that write the same target apart.
std::string atomic_staging_name(const fs::path& target, std::uint64_t counter) {
  const std::string name = target.filename().string();
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp";
}

std::uint64_t take_staging_counter() {
  return g_staging_counter.fetch_add(1);
}

namespace {

constexpr std::string_view kTreeStagingMark = ".varn-tmp";

// Removes a final ".<digits>" from the text; false, leaving it as it was, when there is none.
bool staging_strip_number_field(std::string_view& text) {
  const std::size_t dot = text.rfind('.');
  // No dot, or a dot with nothing after it, means there is no number field.
  if (dot == std::string_view::npos || dot + 1 == text.size()) return false;
  const std::string_view digits = text.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  text = text.substr(0, dot);
  return true;
}

}  // namespace

// "a.txt" in process 4242 with counter 7 becomes ".a.txt.4242.7.varn-tmp"; parse_tree_staging_name
// takes the same fields off again, so both have to change together.
std::string tree_staging_name(std::string_view name, std::uint64_t counter) {
  std::string out = ".";
  out += name;
  out += "." + std::to_string(::getpid()) + "." + std::to_string(counter);
  out += kTreeStagingMark;
  return out;
}

// Works from the right, so dots and digits in the written name do no harm: ".a.txt.4242.7" loses
// the counter, then the pid, and leaves ".a.txt". The fields returned are views into `name` and
// last no longer than its text.
std::optional<StagingNameFields> parse_staging_name(std::string_view name, std::string_view mark) {
  if (!name.ends_with(mark)) return std::nullopt;
  name.remove_suffix(mark.size());
  if (!staging_strip_number_field(name)) return std::nullopt;
  const std::string_view with_pid = name;
  if (!staging_strip_number_field(name)) return std::nullopt;
  // What is left is "." and the name being written, never empty.
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  // with_pid is still ".a.txt.4242" while name is now ".a.txt", so skipping name's length and one
  // dot leaves "4242".
  return StagingNameFields{name.substr(1), with_pid.substr(name.size() + 1)};
}

std::optional<StagingNameFields> parse_tree_staging_name(std::string_view name) {
  return parse_staging_name(name, kTreeStagingMark);
}

bool is_tree_staging_name(std::string_view name) {
  return parse_tree_staging_name(name).has_value();
}

// Just the last component decides; a directory with such a name does not make the files in it
// staging files.
bool is_tree_staging_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return is_tree_staging_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::size_t tree_staging_name_size(std::size_t name_size, std::size_t pid_digits,
                                   std::size_t counter_digits) {
  // Follows tree_staging_name piece by piece. A 5-byte name, a 4-digit pid and a 1-digit counter
  // give 1 + 5 + 1 + 4 + 1 + 1 + 9 = 22; the mark's 9 bytes include its own dot.
  return 1 + name_size + 1 + pid_digits + 1 + counter_digits + kTreeStagingMark.size();
}

// True means that the process named in the file name does not exist. Whatever is in doubt gives
// false, such as a name of another form or a pid since taken by a new process, so a live writer's
// file is not given up.
bool tree_staging_owner_gone(std::string_view name) {
  const std::optional<StagingNameFields> fields = parse_tree_staging_name(name);
  if (!fields) return false;
  const std::string digits(fields->pid);
  char* end = nullptr;
  const long pid = std::strtol(digits.c_str(), &end, 10);
  // Zero is refused because kill would take it for the caller's whole process group and not for
  // one process.
  if (end == nullptr || *end != '\0' || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  // Signal 0 sends nothing and just asks whether the process exists. A refusal for lack of
  // permission means that it does, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A created or renamed entry is sure to outlast a power cut only after its directory is flushed.
// Nothing is returned, so callers cannot act on a failure here.
void sync_directory(const fs::path& dir) {
  crash_point("sync directory", dir.c_str());
  codec::flush_directory(dir);
}

IoResult sync_fd(int fd) {
  crash_point("fsync");
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::error_code create_directories_step(const fs::path& dir, const char* step) {
  std::error_code ec;
  // The crash point fires just when the directory is missing, so a call that has nothing to create
  // does not count as a step.
  if (!fs::is_directory(dir, ec)) crash_point(step, dir.c_str());
  // An error from the probe above says nothing about the creation and must not be returned as its
  // result.
  ec.clear();
  fs::create_directories(dir, ec);
  return ec;
}

namespace {

// Lets ordinary writes skip the mutex: it is locked only after a test has set up a failure.
std::atomic<bool> g_atomic_failure_armed{false};
std::mutex g_atomic_failure_mutex;
std::optional<std::pair<fs::path, std::error_code>> g_atomic_failure;

std::optional<std::error_code> atomic_failure_for(const fs::path& target) {
  if (!g_atomic_failure_armed.load()) return std::nullopt;
  std::lock_guard guard(g_atomic_failure_mutex);
  // Paths are compared as spelled, without resolving links or dots, so a test has to name the
  // target just as the writer will.
  if (!g_atomic_failure || g_atomic_failure->first != target) return std::nullopt;
  return g_atomic_failure->second;
}

}  // namespace

void fail_atomic_write_for_testing(const std::optional<fs::path>& target, std::error_code error) {
  std::lock_guard guard(g_atomic_failure_mutex);
  if (target) {
    g_atomic_failure.emplace(*target, error);
  } else {
    g_atomic_failure.reset();
  }
  // Set while the mutex is still held, so a writer that sees the flag and then takes the mutex
  // finds the failure already in place.
  g_atomic_failure_armed.store(target.has_value());
}

// The content is completed under another name and renamed over the target, so a reader that opens
// the target gets the old file or the new one and no mixture. On failure before the rename the old
// target stands untouched.
IoResult write_atomic(const fs::path& target, std::span<const std::uint8_t> bytes, FileMode mode) {
  if (auto failure = atomic_failure_for(target)) return std::unexpected(*failure);
  // A bare file name has an empty parent path, which names no directory. The staging file goes
  // beside the target because rename does not work across file systems.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path staging = parent / atomic_staging_name(target, take_staging_counter());
  const mode_t perms = mode == FileMode::kPrivate ? 0600 : 0666;
  crash_point("atomic: create", staging.c_str());
  OwnedFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perms));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Every failure from here on takes the staging file away again: a state file that cannot be
  // saved (each capture saves the stat cache) must not leave one behind per attempt.
  const auto staged = [&]() -> IoResult {
    // A staging file left by an earlier run keeps its old mode when truncated.
    if (mode == FileMode::kPrivate && ::fchmod(fd.get(), 0600) != 0) {
      return std::unexpected(last_error());
    }
    crash_point("atomic: write", staging.c_str());
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    // Synced before the rename: the other way round, a crash could leave the target's name on
    // content that never reached the disk.
    if (auto r = sync_fd(fd.get()); !r) return r;
    // Closed before the rename, so an error reported as late as this still keeps the old target.
    if (auto r = fd.close(); !r) return r;
    return rename_with_retry(staging, target);
  }();
  if (!staged) {
    (void)::unlink(staging.c_str());
    return staged;
  }
  // The new content is already in place at this point; this step makes the rename itself last
  // through a crash.
  sync_directory(parent);
  return {};
}

// Opens for reading and writing without creating: a missing file is an error here. A symbolic link
// is refused as well, so the bytes land in the file at this very path.
std::expected<OwnedFd, std::error_code> open_growing_file(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENXIO) return std::unexpected(not_regular_file_error());
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  return fd;
}

// Returns fewer than `size` bytes when the file ends first, and none when the offset lies at or
// past the end, so callers have to check the length. The descriptor's own position does not move.
std::expected<Bytes, std::error_code> read_at(int fd, std::uint64_t offset, std::size_t size) {
  Bytes out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

IoResult write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A start beyond the end of the file is allowed: the file grows and the gap reads as zeros.
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The count is what commits the append. Records are written and synced first, so a crash before
// the count is written leaves the old count, and a reader that goes by it does not take in the
// unfinished records.
IoResult append_counted(int fd, const fs::path& target, std::uint64_t offset,
                        std::span<const std::uint8_t> records, std::uint64_t count_offset,
                        std::span<const std::uint8_t> count) {
  if (auto failure = atomic_failure_for(target)) return std::unexpected(*failure);
  crash_point("append: records", target.c_str());
  if (auto r = write_all_at(fd, offset, records); !r) return r;
  // What a killed append left beyond the new records goes, so the file ends where its count
  // says once the count is written.
  const std::uint64_t end = offset + records.size();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // With records of 20 bytes at offset 100 the end is 120; a file still 150 bytes long from an
  // earlier attempt is cut back to 120.
  if (static_cast<std::uint64_t>(st.st_size) > end &&
      ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
    return std::unexpected(last_error());
  }
  // Without this sync the count could reach the disk before the records it counts.
  if (auto r = sync_fd(fd); !r) return r;
  crash_point("append: count", target.c_str());
  if (auto r = write_all_at(fd, count_offset, count); !r) return r;
  return sync_fd(fd);
}

// Like write_atomic, but with no sync of file or directory and no retry of the rename. Readers
// still see a whole file in normal running, yet a crash may lose or damage it, so it suits content
// that can be made again.
IoResult write_derived_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path staging = parent / atomic_staging_name(target, take_staging_counter());
  OwnedFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  const auto staged = [&]() -> IoResult {
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    if (auto r = fd.close(); !r) return r;
    if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }();
  if (!staged) (void)::unlink(staging.c_str());
  return staged;
}

IoResult write_atomic(const fs::path& target, std::string_view text, FileMode mode) {
  return write_atomic(target, codec::as_bytes(text), mode);
}

IoResult rename_with_retry(const fs::path& from, const fs::path& to) {
  crash_point("rename", to.c_str());
  // A missing source is not retried: a staging file that is gone will not come back.
  return run_with_retry(kStateFileAttempts, false, [&]() -> IoResult {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  });
}

std::error_code not_regular_file_error() {
  // An error_code keeps a pointer to its category, and categories compare by address, so one
  // lasting object serves every call. The value is 1 because 0 would test as success.
  static const FileKindCategory category;
  return {1, category};
}

std::expected<Bytes, std::error_code> read_with_retry(const fs::path& path, std::uint64_t bound) {
  // Each attempt opens the file anew, so a retry after a replacement reads the new file from its
  // start.
  return run_with_retry(kStateFileAttempts, false, [&] { return read_whole(path, bound); });
}

std::expected<Bytes, std::error_code> read_with_retry_missing(const fs::path& path,
                                                              std::uint64_t bound) {
  // Here a missing file is retried too, for callers to whom its absence may be momentary;
  // read_with_retry reports it at once.
  return run_with_retry(kStateFileAttempts, true, [&] { return read_whole(path, bound); });
}

std::expected<HeldRead, std::error_code> read_with_retry_held(const fs::path& path,
                                                              bool retry_missing) {
  return run_with_retry(kStateFileAttempts, retry_missing, [&] { return read_whole_held(path); });
}

std::expected<Bytes, std::error_code> read_file_once(const fs::path& path, std::uint64_t bound) {
  return read_whole(path, bound);
}

std::string_view trim_unicode_space(std::string_view s) {
  // The text may come from a file or standard input and need not be valid UTF-8.
  return codec::trim_white_space(s);
}

std::expected<Bytes, std::error_code> read_short_state_file(const fs::path& path) {
  // The final false refuses a symbolic link, unlike the other whole-file reads here, and the bound
  // keeps an oversized file out of memory.
  return read_whole(path, kShortTextBound, false);
}

// A file holding " main\n" gives "main". Missing, unreadable, overlong, invalid UTF-8 and blank
// all give nullopt, so a caller that must tell these apart has to read the bytes itself.
std::optional<std::string> read_trimmed_text(const fs::path& path) {
  auto bytes = read_short_state_file(path);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Copied out because `trimmed` points into `bytes`, which ends with this call.
  return std::string(trimmed);
}

// Ids follow one another in the set's order with no count or separator, so equal sets give equal
// bytes; three ids take 96 bytes and an empty set none.
Bytes encode_id_set(const std::set<codec::Oid>& ids) {
  Bytes out;
  out.reserve(ids.size() * 32);
  for (const codec::Oid& id : ids) out.insert(out.end(), id.begin(), id.end());
  return out;
}

codec::CodecError io_error_backend(const std::error_code& error) {
  return codec::CodecError::backend(error.message());
}

codec::CodecResult<std::set<codec::Oid>> decode_id_set(std::span<const std::uint8_t> bytes,
                                                       std::string_view name) {
  // 64 bytes are two ids, while 65 are refused instead of dropping the odd byte. No bytes at all
  // are a valid empty set.
  if (bytes.size() % 32 != 0) {
    return std::unexpected(
        codec::CodecError::backend(malformed_id_list_message(name, bytes.size())));
  }
  std::set<codec::Oid> ids;
  for (std::size_t at = 0; at < bytes.size(); at += 32) {
    // The length check above makes every slice exactly 32 bytes, so the dereference is sound. A
    // repeated id is folded into one by the set.
    ids.insert(*codec::Oid::from_span(bytes.subspan(at, 32)));
  }
  return ids;
}

std::string malformed_id_list_message(std::string_view name, std::uint64_t length) {
  return "malformed .varn/" + std::string(name) + ": " + std::to_string(length) +
         " bytes is not a whole number of 32-byte ids — refusing rather than misreading (ADR "
         "0019); if a newer varn wrote this repo, upgrade varn";
}

// Carries on after an entry that cannot be removed, so as much as possible goes, and reports the
// first failure at the end. Kept names are matched at the top level only; a directory that cannot
// be opened, a missing one included, is an error.
std::expected<void, PathError> empty_dir_except(const fs::path& dir,
                                                std::span<const std::string_view> kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(PathError{dir, ec});
  std::optional<PathError> first;
  const auto note = [&](PathError e) {
    if (!first) first = std::move(e);
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      note({dir, ec});
      break;
    }
    const fs::path entry = it->path();
    if (std::ranges::any_of(kept, [&](std::string_view name) {
          return entry.filename() == fs::path(std::string(name));
        })) {
      continue;
    }
    // An entry another run removed first is as good as removed here.
    const auto gone = [](const std::error_code& e) {
      return e == std::errc::no_such_file_or_directory;
    };
    std::error_code st_ec;
    // The entry itself is examined, not what a link leads to: a link to a directory is removed as
    // a link and the directory behind it keeps its content.
    const fs::file_status st = fs::symlink_status(entry, st_ec);
    if (st_ec) {
      if (!gone(st_ec)) note({dir, st_ec});
      continue;
    }
    std::error_code rm_ec;
    crash_point("remove entry", entry.c_str());
    if (fs::is_directory(st)) {
      fs::remove_all(entry, rm_ec);
    } else {
      fs::remove(entry, rm_ec);
    }
    if (rm_ec && !gone(rm_ec)) note({entry, rm_ec});
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

std::chrono::milliseconds retry_sleep_after(int attempt) {
  std::int64_t ms = 1;
  // Attempts 1 to 6 give 1, 2, 4, 8, 16 and 25 ms, the last being 32 cut to the cap. Stopping the
  // doubling at the cap also keeps a large attempt number from overflowing.
  for (int n = 1; n < attempt && ms < 25; ++n) ms *= 2;
  return std::chrono::milliseconds(ms > 25 ? 25 : ms);
}

// Covers conditions that may pass by themselves while another process has the file. A missing file
// is retried only on request, since for many reads it is an ordinary answer.
bool is_retryable(const std::error_code& error, bool retry_missing) {
  if (error == std::errc::permission_denied) return true;
  if (error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy) {
    return true;
  }
  return retry_missing && error == std::errc::no_such_file_or_directory;
}

// Returns the hook that was set before, so a caller can put it back; a null hook brings real
// sleeping back.
SleepHook set_retry_sleep_hook(SleepHook hook) {
  return g_sleep_hook.exchange(hook);
}

void retry_sleep(std::chrono::milliseconds duration) {
  // The hook takes the place of the sleep, so with one set the retries run without waiting unless
  // the hook itself waits.
  if (SleepHook hook = g_sleep_hook.load()) {
    hook(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

}  // namespace varn::core
