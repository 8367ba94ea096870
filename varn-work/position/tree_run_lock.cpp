/*
 * Holds an exclusive flock on a repository's .varn directory for as long as the returned object
 * lives. A busy text selects refusing at once; a null one selects waiting.
 */
#include "varn-work/position/tree_run_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

std::expected<TreeRunLock, CliError> TreeRunLock::lock(const std::filesystem::path& varn_dir,
                                                       const std::string* busy) {
  const int fd = ::open(varn_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened counts as success with nothing held, so a returned object
  // does not prove that the lock was taken.
  if (fd < 0) return TreeRunLock(-1);
  // Owning the descriptor before the first flock means that the error returns below close it too.
  TreeRunLock held(fd);
  // A signal can interrupt a waiting flock, so EINTR tries again instead of failing the run.
  while (::flock(fd, busy ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (busy && errno == EWOULDBLOCK) return std::unexpected(cli_error(*busy));
    return std::unexpected(cli_error(fmt::format(
        "lock {}: {}", cage_control_chars(display_path(varn_dir)), std::strerror(errno))));
  }
  return held;
}

std::expected<TreeRunLock, CliError> TreeRunLock::take(const std::filesystem::path& varn_dir,
                                                       std::string busy) {
  return lock(varn_dir, &busy);
}

std::expected<TreeRunLock, CliError> TreeRunLock::take_here(std::string busy) {
  auto found = find_repo_root(".");
  if (!found) return TreeRunLock(-1);
  return lock(found->root / ".varn", &busy);
}

std::expected<TreeRunLock, CliError> TreeRunLock::wait_here() {
  auto found = find_repo_root(".");
  if (!found) return TreeRunLock(-1);
  return lock(found->root / ".varn", nullptr);
}

TreeRunLock::TreeRunLock(TreeRunLock&& other) noexcept : fd_(other.fd_) {
  // Without this reset both objects would close the same descriptor, and the first to go would
  // release the lock.
  other.fd_ = -1;
}

TreeRunLock::~TreeRunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace varn::work
