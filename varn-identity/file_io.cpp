#include "varn-identity/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/directory_flush.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::identity {

namespace fs = std::filesystem;

namespace {

FileError error_from(int code) {
  return FileError{code, std::strerror(code)};
}

FileError not_utf8() {
  return FileError{EILSEQ, "stream did not contain valid UTF-8"};
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::span<const std::uint8_t> contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents = contents.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool FileError::not_found() const {
  return code == ENOENT;
}

std::expected<std::string, FileError> read_settings_file(const fs::path& path, std::size_t bound) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.fd < 0) return std::unexpected(error_from(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(error_from(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{EINVAL, "not a regular file"});
  const auto too_large = [&] {
    return FileError{EFBIG, fmt::format("{} is larger than {} bytes", path.string(), bound)};
  };
  if (static_cast<std::uint64_t>(st.st_size) > bound) return std::unexpected(too_large());
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) > bound) return std::unexpected(too_large());
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!codec::is_valid_utf8(text)) return std::unexpected(not_utf8());
  return text;
}

std::expected<codec::crypto::SecretBytes, FileError> read_key_file(const fs::path& path,
                                                                   KeyFileOpenness openness) {
  // Not waiting at the open, and no named pipe or directory read: a pipe in the place of
  // `.varn/id` would otherwise hold every verb that reads the key. A device is read to the bound.
  const auto not_regular = [&] {
    return std::unexpected(FileError{EINVAL, fmt::format("{}: not a regular file", path.string())});
  };
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.fd < 0) return errno == ENXIO ? not_regular() : std::unexpected(error_from(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(error_from(errno));
  if (S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return not_regular();
  if (openness == KeyFileOpenness::kOwnerOnly && (st.st_mode & 0077) != 0) {
    return std::unexpected(FileError{
        EACCES, fmt::format("{0}: open to others (mode {1:04o}) though it holds a private key, so "
                            "it is not read: chmod 600 {0}",
                            path.string(), st.st_mode & 07777)});
  }
  // One byte past the bound tells a file at the bound from a longer one.
  codec::crypto::SecretBytes buffer(kMaxKeyFileBytes + 1);
  std::size_t held = 0;
  while (held < buffer.size()) {
    const ssize_t n = ::read(in.fd, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from(errno));
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  if (held > kMaxKeyFileBytes) {
    return std::unexpected(
        FileError{EFBIG, fmt::format("{} holds more than {} bytes, too many for a key file",
                                     path.string(), kMaxKeyFileBytes)});
  }
  return codec::crypto::SecretBytes(buffer.span().first(held));
}

std::expected<SecretText, FileError> read_key_file_text(const fs::path& path,
                                                        KeyFileOpenness openness) {
  auto bytes = read_key_file(path, openness);
  if (!bytes) return std::unexpected(bytes.error());
  SecretText text(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!codec::is_valid_utf8(text.view())) return std::unexpected(not_utf8());
  return text;
}

// A new staging file beside the path, in the working tree's staging shape
// (".<name>.<pid>.<n>.varn-tmp"), which captures pass over: a copy a killed run leaves beside a
// key-bearing file must never be recorded.
std::expected<fs::path, FileError> open_staging_file(const fs::path& path, mode_t mode, Fd& out,
                                                     const char* crash_name) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path temp;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    temp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                  std::to_string(attempt) + ".varn-tmp");
    crash_point(crash_name, temp.c_str());
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd < 0 && errno != EEXIST) return std::unexpected(error_from(errno));
  }
  if (out.fd < 0) return std::unexpected(error_from(EEXIST));
  return temp;
}

std::expected<void, FileError> replace_file(const fs::path& path,
                                            std::span<const std::uint8_t> contents,
                                            FileAccess access) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;

  Fd out;
  auto staged = open_staging_file(path, mode, out, "replace: create");
  if (!staged) return std::unexpected(staged.error());
  const fs::path temp = std::move(*staged);

  const auto fail = [&](int err) -> std::expected<void, FileError> {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return std::unexpected(error_from(err));
  };
  // The umask may only narrow a shared file; an owner-only file is 0600 whatever it says.
  if (access == FileAccess::kOwnerOnly && ::fchmod(out.fd, 0600) != 0) return fail(errno);
  crash_point("replace: write", temp.c_str());
  if (!write_all(out.fd, contents)) return fail(errno);
  crash_point("replace: fsync", temp.c_str());
  if (::fsync(out.fd) != 0) return fail(errno);
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return fail(errno);
  crash_point("replace: rename", path.c_str());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a directory that cannot be synced changes nothing above,
  // and is told as a warning.
  crash_point("replace: sync directory", dir.c_str());
  codec::flush_directory(dir);
  return {};
}

std::expected<void, FileError> create_new_file(const fs::path& path,
                                               std::span<const std::uint8_t> contents,
                                               FileAccess access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;
  // Written whole under a staging name, then linked into place: a run killed midway leaves no
  // empty or partial file at the path, and the link, like O_EXCL, never replaces what is there.
  Fd out;
  auto staged = open_staging_file(path, mode, out, "new file: create");
  if (!staged) return std::unexpected(staged.error());
  const fs::path temp = std::move(*staged);
  const auto fail = [&](int err) -> std::expected<void, FileError> {
    ::unlink(temp.c_str());
    return std::unexpected(error_from(err));
  };
  if (access == FileAccess::kOwnerOnly && ::fchmod(out.fd, 0600) != 0) return fail(errno);
  crash_point("new file: write", temp.c_str());
  if (!write_all(out.fd, contents)) return fail(errno);
  crash_point("new file: fsync", temp.c_str());
  if (::fsync(out.fd) != 0) return fail(errno);
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) return fail(errno);
  crash_point("new file: link", path.c_str());
  if (::link(temp.c_str(), path.c_str()) != 0) return fail(errno);
  ::unlink(temp.c_str());
  codec::flush_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return {};
}

std::expected<void, FileError> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(error_from(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(error_from(errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  crash_point("private dir: mkdir", dir.c_str());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // another process made it meanwhile
    return std::unexpected(error_from(errno));
  }
  // mkdir applies the umask; a folder made here is owner-only whatever the umask says.
  crash_point("private dir: chmod", dir.c_str());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(error_from(errno));
  return {};
}

}  // namespace varn::identity
