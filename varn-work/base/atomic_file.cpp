#include "varn-work/base/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/directory_flush.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/file_io.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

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

// The temporary's name takes the working tree writer's staging shape: the file may be written
// inside a working tree, where a capture passes such a name over whatever the ignore rules say of
// it, while the temporary under any other name would be recorded as the user's file, plaintext and
// all. A name too long for that shape is staged under the shape's fallback name.
std::string replacement_temp_name(const std::string& name) {
  std::string temp = core::tree_staging_name(name, core::take_staging_counter());
  if (temp.size() > core::kTreeStagingNameMax) {
    temp = core::tree_staging_name(core::kTreeStagingFallback, core::take_staging_counter());
  }
  return temp;
}

// Whether a staging name is one a writer of `name` may have taken: the name itself, or the
// fallback when the writer's pid and counter would not have fitted beside the name.
bool staged_for(std::string_view staging, const core::StagingNameFields& fields,
                std::string_view name) {
  if (fields.target == name) return true;
  if (fields.target != core::kTreeStagingFallback) return false;
  const std::size_t counter_digits =
      staging.size() - core::tree_staging_name_size(fields.target.size(), fields.pid.size(), 0);
  return core::tree_staging_name_size(name.size(), fields.pid.size(), counter_digits) >
         core::kTreeStagingNameMax;
}

// A writer killed before its rename leaves its temporary beside the file, holding what it was
// writing (owner-only plaintext, perhaps): the next write of the same file removes those whose
// writer no longer runs. Only regular files of the staging shape a writer of this file takes are
// touched.
void remove_dead_temporaries(const fs::path& dir, std::string_view name) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view staging = entry->d_name;
    const std::optional<core::StagingNameFields> fields = core::parse_tree_staging_name(staging);
    if (!fields || !staged_for(staging, *fields, name)) continue;
    if (core::tree_staging_owner_gone(staging)) dead.emplace_back(staging);
  }
  ::closedir(stream);
  for (const std::string& staging : dead) {
    const fs::path path = dir / staging;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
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
  const std::string name = target.filename().string();
  remove_dead_temporaries(dir, name);
  Fd out;
  fs::path temp;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    temp = dir / replacement_temp_name(name);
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
