#pragma once
// Content a recording seals goes straight into a staging file of the objects directory: a large
// file piece by piece from disk, a small one as soon as it is sealed in memory. The staging file
// holds the object's stored form whole, byte for byte what a loose object of the same seal holds,
// and takes the object's address as its name when the objects are written; until then the
// recording holds the object's fields and key, never its body. A staging file is removed when its
// last holder lets go; one left by a killed process ends in ".tmp" and is swept like any other
// interrupted write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::core {

// Files at least this large are hashed and sealed piece by piece rather than read whole.
inline constexpr std::uint64_t kStreamedFileSize = std::uint64_t{4} << 20;
// The piece a streamed file is read in.
inline constexpr std::size_t kStreamPieceSize = std::size_t{1} << 20;

// A recording may stage an object per file of a large tree: each holder keeps the directory
// shared with the others and its own number, and makes its path when it is asked for.
class StagedObjectFile {
 public:
  StagedObjectFile(std::shared_ptr<const std::filesystem::path> dir, std::uint64_t number)
      : dir_(std::move(dir)), number_(number) {}
  ~StagedObjectFile();
  StagedObjectFile(const StagedObjectFile&) = delete;
  StagedObjectFile& operator=(const StagedObjectFile&) = delete;

  std::filesystem::path path() const;
  // The file was renamed to its address: it is no longer this holder's to remove.
  void mark_published() { published_ = true; }
  bool published() const { return published_; }

 private:
  std::shared_ptr<const std::filesystem::path> dir_;
  std::uint64_t number_ = 0;
  bool published_ = false;
};

struct StagedSeal {
  codec::Oid address;
  codec::crypto::ContentKey key;
  // Everything of the object but its ciphertext, which only the staging file holds.
  codec::SealedObject object;
  codec::Oid plaintext_digest;  // BLAKE3 of the bytes sealed
  std::shared_ptr<StagedObjectFile> file;
};

// Seals the first `size` bytes of an open regular file (its size when it was opened) as
// seal_object and seal_published would seal them, into a new staging file of the directory.
// Internal content is compressed and kept so only when its frame comes out shorter; past
// `kExactCompressionLimit`, content that saves nothing in its first pieces is stored as it is
// without compressing the rest. A file that ends before `size` bytes is refused as changed, with
// `shown` naming it; read and write failures name their file.
inline constexpr std::uint64_t kExactCompressionLimit = std::uint64_t{64} << 20;
codec::CodecResult<StagedSeal> seal_file_staged(int fd, std::uint64_t size, std::string_view shown,
                                                const codec::Visibility& visibility, bool published,
                                                const std::filesystem::path& objects_dir);

// Writes an object sealed in memory (of plaintext whose BLAKE3 is `plaintext_digest`) into a new
// staging file of the directory; the answer holds its fields and key but not its ciphertext.
codec::CodecResult<StagedSeal> stage_sealed_object(codec::SealResult sealed,
                                                   const codec::Oid& plaintext_digest,
                                                   const std::filesystem::path& objects_dir);

// BLAKE3 of an open file's bytes from where it stands to its end, read piece by piece.
std::expected<codec::Oid, std::error_code> hash_fd(int fd);

}  // namespace varn::core
