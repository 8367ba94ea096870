#include "varn-work/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/directory_flush.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/file_io.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Leaves room for ".", ".tmp-", a pid and an attempt number under the 255-byte name limit.
constexpr std::size_t kAtomicTempStemBytes = 200;

std::string errno_text(int err) {
  return std::strerror(err);
}

// Closes on scope exit; a descriptor the caller already closed is set to -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text_file(const fs::path& path) {
  auto text = identity::read_settings_file(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<std::string>{};
    return std::unexpected(std::move(text.error().text));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> replace_file_atomically(const fs::path& path,
                                                         std::string_view contents, LinkAtPath link,
                                                         WrittenFileAccess access) {
  fs::path target = path;
  std::error_code ec;
  if (link == LinkAtPath::kFollow && fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // A name ending in a separator names a directory, never a file to replace: say which, rather
  // than stage a temporary inside it and let the rename answer.
  if (target.filename().empty()) {
    return std::unexpected(errno_text(fs::is_directory(target, ec) ? EISDIR : ENOTDIR));
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  // Keep the permissions an existing file had; a new one gets the usual umask-limited mode.
  struct stat old {};
  const bool had_file = (link == LinkAtPath::kFollow ? ::stat(target.c_str(), &old)
                                                     : ::lstat(target.c_str(), &old)) == 0 &&
                        S_ISREG(old.st_mode);

  const bool owner_only = access == WrittenFileAccess::kOwnerOnly;
  Fd out;
  fs::path temp;
  // A name near the file system's 255-byte limit must not fail for its temporary's sake: the
  // temporary keeps only the name's first bytes, the suffix keeping it apart from others.
  std::string stem = target.filename().string();
  if (stem.size() > kAtomicTempStemBytes) stem.resize(kAtomicTempStemBytes);
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    temp =
        dir / ("." + stem + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
    crash_point("settings: create", temp.c_str());
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    owner_only ? 0600 : 0666);
    if (out.fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (out.fd < 0) return std::unexpected(errno_text(EEXIST));

  const auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  if (owner_only) {
    if (::fchmod(out.fd, 0600) != 0) return fail(errno);
  } else if (had_file && ::fchmod(out.fd, old.st_mode & 07777) != 0) {
    return fail(errno);
  }
  crash_point("settings: write", temp.c_str());
  if (!write_all(out.fd, contents)) return fail(errno);
  crash_point("settings: fsync", temp.c_str());
  if (::fsync(out.fd) != 0) return fail(errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  out.fd = -1;
  crash_point("settings: rename", target.c_str());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  // Make the rename itself durable; a directory that cannot be synced changes nothing above,
  // and is told as a warning.
  crash_point("settings: sync directory", dir.c_str());
  codec::flush_directory(dir);
  return {};
}

}  // namespace varn::work
