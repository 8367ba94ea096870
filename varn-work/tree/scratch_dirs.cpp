/*
 * Creates private scratch directories and later removes those whose process has ended. The name
 * links the two halves: a directory is swept only if its name parses under the given prefix and
 * field count, so names made for creation must follow the same scheme. The sweep takes the pid
 * from the name, checks the entry's kind and owner, asks the system whether that process still
 * exists, then measures and removes the directory.
 */
#include "varn-work/tree/scratch_dirs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "varn-work/settings/repo_discovery.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// A name that is taken makes the creator move on to the next; this many in a row is no accident.
constexpr int kScratchLeafAttempts = 1000;

// Gives back the permissions a child may have taken from the directories (never through a link),
// so that what is inside can be removed.
void scratch_open_up(const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(dir, error))) return;
  ::chmod(dir.c_str(), 0700);
  // The chmod comes first because listing a directory needs the owner's bits. Errors only end the
  // loop; the caller's second removal reports what remains.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    scratch_open_up(it->path());
  }
}

bool all_decimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// With prefix "run-" and two fields, "run-4242-0" gives 4242; "run-4242" lacks a dash, and
// "run-4242-0-1" leaves "0-1" as the last field, so both are refused.
std::optional<pid_t> scratch_dir_owner(std::string_view name, const ScratchNaming& naming) {
  if (naming.fields == 0 || !name.starts_with(naming.prefix)) return std::nullopt;
  name.remove_prefix(naming.prefix.size());
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < naming.fields; ++i) {
    const bool last = i + 1 == naming.fields;
    const std::size_t dash = last ? std::string_view::npos : name.find('-');
    if (!last && dash == std::string_view::npos) return std::nullopt;
    fields.push_back(name.substr(0, dash));
    if (!all_decimal(fields.back())) return std::nullopt;
    if (!last) name.remove_prefix(dash + 1);
  }
  pid_t pid = 0;
  const std::string_view first = fields.front();
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // A number too large for pid_t fails here, and 0 is refused because kill would take it as the
  // caller's process group.
  if (error != std::errc() || end != first.data() + first.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool scratch_run_ended(pid_t pid) {
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means it does, under
  // another user, so only ESRCH counts as ended; a reused pid keeps its directory.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::uint64_t scratch_dir_bytes(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(dir, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (fs::is_regular_file(it->symlink_status(ignored))) {
      const std::uintmax_t size = it->file_size(ignored);
      // On failure file_size returns the largest value, which must not be added; such a file
      // counts as nothing.
      if (!ignored) bytes += size;
    }
  }
  return bytes;
}

std::error_code remove_scratch_dir(const fs::path& dir) {
  std::error_code failed;
  fs::remove_all(dir, failed);
  if (!failed) return {};
  // The first attempt may have stopped at a directory without write or search permission; what it
  // removed stays gone, and the second goes on from there.
  scratch_open_up(dir);
  failed.clear();
  fs::remove_all(dir, failed);
  return failed;
}

std::expected<fs::path, ScratchCreateError> create_scratch_leaf(
    const fs::path& parent, const std::function<std::string()>& make_name) {
  for (int attempt = 1;; ++attempt) {
    const fs::path dir = parent / make_name();
    // mkdir fails on an existing name, links included, so success means this call made the
    // directory.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // A umask may have taken the owner's own bits.
      if (::chmod(dir.c_str(), 0700) != 0) {
        // Taken before rmdir, which may overwrite errno.
        const std::error_code error(errno, std::generic_category());
        (void)::rmdir(dir.c_str());
        return std::unexpected(ScratchCreateError{dir, error});
      }
      return dir;
    }
    const int error = errno;
    if (error != EEXIST || attempt == kScratchLeafAttempts) {
      return std::unexpected(
          ScratchCreateError{dir, std::error_code(error, std::generic_category())});
    }
  }
}

std::expected<core::SweepResult, std::string> sweep_ended_scratch(const fs::path& root,
                                                                  const ScratchNaming& naming,
                                                                  bool dry_run) {
  core::SweepResult swept;
  std::error_code error;
  // Nothing there, or something no run made: there is nothing of ours to sweep.
  if (!fs::is_directory(fs::symlink_status(root, error))) return swept;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> owner = scratch_dir_owner(name, naming);
    std::error_code kind_error;
    if (!owner || !fs::is_directory(it->symlink_status(kind_error))) continue;
    // In a shared directory (the system's temporary one) a look-alike of another user's is theirs.
    struct stat seen {};
    if (::lstat(it->path().c_str(), &seen) != 0 || seen.st_uid != ::geteuid()) continue;
    if (!scratch_run_ended(*owner)) continue;
    const std::uint64_t bytes = scratch_dir_bytes(it->path());
    if (!dry_run) {
      if (const std::error_code failed = remove_scratch_dir(it->path()); failed) {
        return std::unexpected(
            fmt::format("remove {}: {}", display_path(it->path()), failed.message()));
      }
    }
    ++swept.count;
    swept.bytes += bytes;
  }
  // A failed increment also ends the loop, so a listing cut short is told from a finished one only
  // here.
  if (error)
    return std::unexpected(fmt::format("read {}: {}", display_path(root), error.message()));
  return swept;
}

}  // namespace varn::work
