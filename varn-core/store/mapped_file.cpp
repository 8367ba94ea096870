#include "varn-core/store/mapped_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <new>
#include <stdexcept>

namespace varn::core {

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<std::shared_ptr<const MappedFile>, std::error_code> MappedFile::open(
    const std::filesystem::path& path) {
  auto opened = open_regular_for_read(path);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<MappedFile> file(new MappedFile(std::move(opened->fd)));
  file->identity_ = opened->identity;
  if (opened->size > 0 && opened->size <= SIZE_MAX) {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(opened->size), PROT_READ, MAP_SHARED,
                      file->fd_.get(), 0);
    if (at != MAP_FAILED) {
      file->data_ = static_cast<const std::uint8_t*>(at);
      file->size_ = static_cast<std::size_t>(opened->size);
      file->mapped_ = true;
      return file;
    }
  }
  // Not mapped (empty, or a file system that cannot map): read, as the other state files are.
  try {
    auto read = read_fd_into(file->fd_.get(), static_cast<std::size_t>(opened->size), file->read_,
                             kNoReadBound);
    if (!read) return std::unexpected(read.error());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  file->data_ = file->read_.data();
  file->size_ = file->read_.size();
  file->identity_.size = file->size_;
  return file;
}

bool MappedFile::read_at(std::uint64_t offset, std::uint64_t length, Bytes& out) const {
  if (offset > size_ || length > size_ - offset) return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd_.get(), out.data() + start + got, length - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(start);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::shared_ptr<const MappedFile>, std::error_code> map_with_retry(
    const std::filesystem::path& path, bool retry_missing) {
  return run_with_retry(kStateFileAttempts, retry_missing, [&] { return MappedFile::open(path); });
}

}  // namespace varn::core
