/*
 * Gives shared, read-only access to a whole file's bytes, mapped where possible and otherwise read
 * into memory. Both ways of opening wrap a descriptor in a MappedFile and end in map_or_read,
 * which sets the data pointer and size that later calls rely on. The descriptor stays open for the
 * object's life, because read_at goes to the file itself. Whether the bytes are mapped decides if
 * there is anything to unmap or release.
 */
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
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<MappedFile> file(new MappedFile(std::move(opened->fd)));
  file->identity_ = opened->identity;
  return map_or_read(std::move(file), opened->size);
}

std::expected<std::shared_ptr<const MappedFile>, std::error_code> MappedFile::of_open_file(
    OwnedFd fd, std::uint64_t size) {
  // A file written through this descriptor stands at its end; a read in place of a mapping
  // starts from its beginning.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  std::shared_ptr<MappedFile> file(new MappedFile(std::move(fd)));
  file->identity_.size = size;
  return map_or_read(std::move(file), size);
}

std::expected<std::shared_ptr<const MappedFile>, std::error_code> MappedFile::map_or_read(
    std::shared_ptr<MappedFile> file, std::uint64_t size) {
  // mmap refuses a length of zero, so an empty file goes straight to the read below.
  if (size > 0 && size <= SIZE_MAX) {
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file->fd_.get(), 0);
    if (at != MAP_FAILED) {
      file->data_ = static_cast<const std::uint8_t*>(at);
      file->size_ = static_cast<std::size_t>(size);
      file->mapped_ = true;
      return file;
    }
  }
  // Not mapped (empty, or a file system that cannot map): read, as the other state files are.
  try {
    auto read =
        read_fd_into(file->fd_.get(), static_cast<std::size_t>(size), file->read_, kNoReadBound);
    if (!read) return std::unexpected(read.error());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  file->data_ = file->read_.data();
  file->size_ = file->read_.size();
  // The file may have changed length since it was opened; the identity takes the count actually
  // read, so it agrees with bytes().
  file->identity_.size = file->size_;
  return file;
}

void MappedFile::release(std::span<const std::uint8_t> part) const {
  if (!mapped_ || part.empty()) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(part.data());
  const auto end = begin + part.size();
  const auto mapped_begin = reinterpret_cast<std::uintptr_t>(data_);
  if (begin < mapped_begin || end > mapped_begin + size_) return;
  static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so bytes sharing a page with `part` stay. With 4096-byte
  // pages, offsets 5000 to 13000 of the mapping give 8192 to 12288, a single page.
  const std::uintptr_t first = (begin + kPage - 1) / kPage * kPage;
  const std::uintptr_t last = end / kPage * kPage;
  // A part holding no whole page ends here; otherwise last - first could wrap to a huge length.
  if (first >= last) return;
  // A shared read-only mapping of a file: its pages are the file's, so dropping them loses
  // nothing. Only a hint: a refusal leaves them where they are.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool MappedFile::read_at(std::uint64_t offset, std::uint64_t length, Bytes& out) const {
  // Compares by subtraction because offset + length could overflow. With size 100 and offset 90, a
  // length of 20 exceeds the 10 left and is refused.
  if (offset > size_ || length > size_ - offset) return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < length) {
    // pread may return fewer bytes than asked, hence the loop, and it leaves the descriptor's
    // position alone.
    const ssize_t n = ::pread(fd_.get(), out.data() + start + got, length - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file now ends early. Cutting `out` back to `start` keeps what the caller had
    // before and drops the partial read.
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
