#pragma once
// A file's bytes mapped read-only into memory, for a large state file (the graph file) of which a
// verb reads a part: pages are brought in as they are touched, and nothing is zero-filled or
// copied. Where the system cannot map the file (an empty one among them) its bytes are read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "varn-codec/shared_bytes.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

class MappedFile {
 public:
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  bool is_mapped() const { return mapped_; }
  // The file as it stood when opened; its size is the mapping's.
  const FileIdentity& identity() const { return identity_; }
  // Appends `length` bytes from `offset` on to `out`, read from the file rather than through the
  // mapping: a reader that passes over most of a file reads its few fields this way, so the
  // mapping's pages (and the pages the system maps around each touched one) are brought in only
  // for what is used from the mapping itself. False when the file no longer holds them all.
  bool read_at(std::uint64_t offset, std::uint64_t length, Bytes& out) const;
  // Lets the pages wholly inside `part` go from this process's memory: a reader that passes once
  // over a large file keeps only what it holds at a time. They read back from the file when
  // touched again. Nothing happens for bytes that were read rather than mapped.
  void release(std::span<const std::uint8_t> part) const;

  // The file as the reads of atomic_file open it (a regular file, without waiting), mapped whole
  // at its size when opened. The mapping reflects later writes to those bytes: the graph file is
  // only ever appended to past its counted nodes, or replaced by a rename, never shrunk in place.
  static std::expected<std::shared_ptr<const MappedFile>, std::error_code> open(
      const std::filesystem::path& path);
  // A file already open for reading (a staging file that has no name), mapped whole at `size`.
  static std::expected<std::shared_ptr<const MappedFile>, std::error_code> of_open_file(
      OwnedFd fd, std::uint64_t size);

 private:
  static std::expected<std::shared_ptr<const MappedFile>, std::error_code> map_or_read(
      std::shared_ptr<MappedFile> file, std::uint64_t size);

  explicit MappedFile(OwnedFd fd) : fd_(std::move(fd)) {}

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  FileIdentity identity_;
  OwnedFd fd_;
  Bytes read_;  // the bytes, when the file could not be mapped
};

// The mapping as bytes that deferred values may point into; they keep it alive.
inline codec::SharedBytes shared_bytes_of(std::shared_ptr<const MappedFile> file) {
  const auto view = file->bytes();
  return codec::SharedBytes(std::shared_ptr<const void>(std::move(file)), view);
}

// MappedFile::open under the state files' retry schedule; a missing file is retried too when
// asked.
std::expected<std::shared_ptr<const MappedFile>, std::error_code> map_with_retry(
    const std::filesystem::path& path, bool retry_missing);

}  // namespace varn::core
