/*
 * Gives the bytes of an answer one reading interface, whether they lie in memory or in a mapped
 * file, and makes the files that large answers are staged in. The staging folder is a process-wide
 * setting behind a mutex, read afresh for each new file, so a change affects only files made
 * later.
 */
#include "varn-net/answer_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace varn::net {

namespace {

// An empty `dir` means that no folder has been set.
struct StagingDir {
  std::mutex lock;
  std::filesystem::path dir;
};

// Never destroyed: a call on another thread may still ask for it while the process exits.
StagingDir& staging_dir() {
  static StagingDir* dir = new StagingDir;
  return *dir;
}

}  // namespace

void set_answer_staging_dir(std::filesystem::path dir) {
  StagingDir& staging = staging_dir();
  std::lock_guard guard(staging.lock);
  staging.dir = std::move(dir);
}

std::filesystem::path answer_staging_dir() {
  {
    StagingDir& staging = staging_dir();
    std::lock_guard guard(staging.lock);
    // Returns a copy made under the lock. The block ends before the temporary folder is looked up,
    // so the lock is not held for that.
    if (!staging.dir.empty()) return staging.dir;
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::expected<core::OwnedFd, std::string> open_staging_file() {
  const std::filesystem::path dir = answer_staging_dir();
  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("could not make a staging file for the answer in {}: {}",
                                       dir.string(), std::strerror(error)));
  };
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) return core::OwnedFd(fd);
  // A file system without unnamed files: a named one, whose name goes at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
  // mkostemp writes the chosen name over the X's, so the string must be writable and afterwards
  // holds the path to unlink.
  std::string name = (dir / "answer-staging-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // Takes ownership before the unlink, so the early return on failure does not strand the
  // descriptor.
  core::OwnedFd owned(fd);
  if (::unlink(name.c_str()) != 0) return failed(errno);
  return owned;
}

AnswerBody::AnswerBody(codec::Bytes bytes)
    : memory_(std::make_shared<const codec::Bytes>(std::move(bytes))) {}

AnswerBody::AnswerBody(std::shared_ptr<const core::MappedFile> file) : file_(std::move(file)) {}

// The view borrows the bytes: it must not outlive the last holder of them. A default-made body has
// neither source and gives an empty view.
codec::ByteView AnswerBody::view() const {
  if (file_) return file_->bytes();
  if (memory_) return *memory_;
  return {};
}

codec::SharedBytes AnswerBody::shared() const {
  // The untyped pointer shares ownership of the mapping, so the bytes stay mapped after this body
  // is gone.
  if (file_) return codec::SharedBytes(std::shared_ptr<const void>(file_), file_->bytes());
  if (memory_) return codec::SharedBytes(memory_);
  return {};
}

codec::Bytes AnswerBody::to_bytes() const {
  const codec::ByteView bytes = view();
  return codec::Bytes(bytes.begin(), bytes.end());
}

// Does nothing for a body in memory, so callers need not ask which kind they hold.
void AnswerBody::release(codec::ByteView part) const {
  if (file_) file_->release(part);
}

}  // namespace varn::net
