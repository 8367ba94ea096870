#include "varn-net/relay_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace varn::net {

RelayDirLock::RelayDirLock(RelayDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RelayDirLock& RelayDirLock::operator=(RelayDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RelayDirLock::~RelayDirLock() {
  release();
}

void RelayDirLock::release() noexcept {
  // Closing the only descriptor of the open file drops the lock with it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NetResult<std::optional<RelayDirLock>> RelayDirLock::try_take(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kServeLockName;
  // Close-on-exec: a child the relay starts must not keep the directory locked after it is gone.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code error(errno, std::generic_category());
    return std::unexpected(NetError::io(path.string() + ": " + error.message()));
  }
  RelayDirLock lock(fd);
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return std::optional<RelayDirLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<RelayDirLock>();
  const std::error_code error(errno, std::generic_category());
  return std::unexpected(NetError::io(path.string() + ": " + error.message()));
}

}  // namespace varn::net
