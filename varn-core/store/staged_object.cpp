#include "varn-core/store/staged_object.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/seal_stream.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/named_file_error.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;

namespace {

std::atomic<std::uint64_t> g_sealing_counter{0};

// How far into content past the exact limit a frame is watched before it is given up on, and
// what it must have saved by then: zstd holds back at most one block of input, well under this.
constexpr std::uint64_t kCompressionCheckEvery = std::uint64_t{16} << 20;

std::error_code errno_code() {
  return std::error_code(errno, std::generic_category());
}

CodecError read_error(std::string_view shown, const std::error_code& error) {
  return CodecError::backend(fmt::format("read {}: {}", shown, error.message()));
}

// Whether a frame this far along has saved so little that the rest is not worth compressing.
bool saves_nothing(const codec::SealStream& stream) {
  const std::uint64_t fed = stream.plaintext_fed();
  return stream.body_written() + fed / 64 >= fed;
}

// One attempt at sealing the file into the opened staging file, compressed or not. Answers none
// when compression was given up on (or did not come out shorter) and the file must be sealed
// again as it is.
struct Attempt {
  codec::crypto::ContentKey key;
  codec::Nonce nonce;
  codec::SealStreamEnd end;
};

CodecResult<std::optional<Attempt>> seal_attempt(int in, std::uint64_t size, std::string_view shown,
                                                 bool compress, int out, const fs::path& staged) {
  auto key = codec::random_content_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto nonce = codec::random_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto stream = codec::SealStream::begin(*key, *nonce, compress, size);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto write_error = [&](const std::error_code& error) {
    return std::unexpected(write_file_error(staged, error));
  };
  // The head is written last, once the ciphertext's length and the flag are known.
  auto head = codec::stored_object_head(*nonce, compress, 0);
  if (!head) return std::unexpected(std::move(head.error()));
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) return write_error(errno_code());
  if (auto written = write_all(out, *head); !written) return write_error(written.error());

  codec::Bytes piece(kStreamPieceSize);
  codec::Bytes sealed;
  sealed.reserve(kStreamPieceSize + (std::size_t{1} << 17));
  std::uint64_t offset = 0;
  std::uint64_t next_check = kCompressionCheckEvery;
  while (offset < size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
    const ssize_t got = ::pread(in, piece.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(shown, errno_code()));
    }
    if (got == 0) {
      return std::unexpected(CodecError::backend(fmt::format(
          "read {}: the file became shorter while it was sealed; nothing was recorded — run "
          "the command again once it is left alone",
          shown)));
    }
    offset += static_cast<std::uint64_t>(got);
    sealed.clear();
    if (auto ok =
            (*stream)->update(codec::ByteView(piece.data(), static_cast<std::size_t>(got)), sealed);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto written = write_all(out, sealed); !written) return write_error(written.error());
    if (compress && size > kExactCompressionLimit && offset >= next_check) {
      if (saves_nothing(**stream)) return std::nullopt;
      next_check += kCompressionCheckEvery;
    }
  }
  sealed.clear();
  auto end = (*stream)->finish(sealed);
  if (!end) return std::unexpected(std::move(end.error()));
  // As a one-shot seal keeps it: the frame only when it is strictly shorter than the content.
  if (compress && end->ciphertext_size - codec::crypto::kAeadTagSize >= size) return std::nullopt;
  if (end->ciphertext_size > std::uint64_t{0xFFFFFFFF}) {
    return std::unexpected(CodecError::backend(
        fmt::format("{} is too large to seal: a sealed object holds at most {} bytes", shown,
                    codec::kMaxSealedPlaintext)));
  }
  if (auto written = write_all(out, sealed); !written) return write_error(written.error());
  head = codec::stored_object_head(*nonce, compress, end->ciphertext_size);
  if (!head) return std::unexpected(std::move(head.error()));
  if (::pwrite(out, head->data(), head->size(), 0) != static_cast<ssize_t>(head->size())) {
    return write_error(errno_code());
  }
  return Attempt{std::move(*key), *nonce, *end};
}

// The directory as the staging files of a recording share it: one copy, not one per file. The
// last one handed out is kept for the next file, which nearly always stages into the same place.
std::shared_ptr<const fs::path> shared_dir(const fs::path& dir) {
  static std::mutex lock;
  static std::shared_ptr<const fs::path> last;
  std::lock_guard guard(lock);
  if (!last || *last != dir) last = std::make_shared<const fs::path>(dir);
  return last;
}

struct StagingFile {
  OwnedFd out;
  std::shared_ptr<StagedObjectFile> file;
};

fs::path staging_path(const fs::path& dir, std::uint64_t number) {
  return dir / fmt::format("sealing.{}.{}.tmp", ::getpid(), number);
}

// A new staging file of the directory, made if need be, opened for writing; its holder removes it
// unless it is published.
CodecResult<StagingFile> create_staging_file(const fs::path& objects_dir) {
  std::error_code ec = create_directories_step(objects_dir, "loose object: mkdir");
  if (ec) return std::unexpected(create_dir_error(objects_dir, ec));
  const std::uint64_t number = g_sealing_counter.fetch_add(1);
  const fs::path path = staging_path(objects_dir, number);
  crash_point("staged object: create", path.c_str());
  OwnedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return std::unexpected(write_file_error(path, errno_code()));
  return StagingFile{std::move(out),
                     std::make_shared<StagedObjectFile>(shared_dir(objects_dir), number)};
}

}  // namespace

fs::path StagedObjectFile::path() const {
  return staging_path(*dir_, number_);
}

StagedObjectFile::~StagedObjectFile() {
  if (!published_) ::unlink(path().c_str());
}

CodecResult<StagedSeal> seal_file_staged(int fd, std::uint64_t size, std::string_view shown,
                                         const codec::Visibility& visibility, bool published,
                                         const fs::path& objects_dir) {
  if (size > codec::kMaxSealedPlaintext) {
    return std::unexpected(CodecError::backend(
        fmt::format("{} is too large to seal: a sealed object holds at most {} bytes", shown,
                    codec::kMaxSealedPlaintext)));
  }
  auto staging = create_staging_file(objects_dir);
  if (!staging) return std::unexpected(std::move(staging.error()));
  OwnedFd& out = staging->out;
  const std::shared_ptr<StagedObjectFile>& file = staging->file;
  const fs::path path = file->path();

  // Only Internal content is compressed, as a one-shot seal decides it; an empty file never is.
  const bool compressible = (published || visibility.is_internal()) && size > 0;
  auto attempt = seal_attempt(fd, size, shown, compressible, out.get(), path);
  bool compressed = compressible;
  if (attempt && !*attempt && compressible) {
    compressed = false;
    attempt = seal_attempt(fd, size, shown, false, out.get(), path);
  }
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (!*attempt) return std::unexpected(CodecError::backend("seal: no attempt finished"));

  StagedSeal seal{(*attempt)->end.address, std::move((*attempt)->key), codec::SealedObject{},
                  (*attempt)->end.plaintext_digest, file};
  seal.object.nonce = (*attempt)->nonce;
  seal.object.compressed = compressed;
  seal.object.visibility = published ? codec::Visibility::internal() : visibility;
  seal.object.recipients = codec::recipients_for(seal.object.visibility);
  if (published) seal.object.recipients.emplace_back(codec::kHolderWorld);
  auto tail = codec::stored_object_tail(seal.object.visibility, seal.object.recipients);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (::lseek(out.get(), 0, SEEK_END) < 0) {
    return std::unexpected(write_file_error(path, errno_code()));
  }
  if (auto written = write_all(out.get(), *tail); !written) {
    return std::unexpected(write_file_error(path, written.error()));
  }
  if (auto closed = out.close(); !closed) {
    return std::unexpected(write_file_error(path, closed.error()));
  }
  return seal;
}

CodecResult<StagedSeal> stage_sealed_object(codec::SealResult sealed,
                                            const codec::Oid& plaintext_digest,
                                            const fs::path& objects_dir) {
  auto encoded = codec::encode_stored_object(sealed.object);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto staging = create_staging_file(objects_dir);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const auto failed = [&](const std::error_code& error) {
    return std::unexpected(write_file_error(staging->file->path(), error));
  };
  if (auto written = write_all(staging->out.get(), *encoded); !written) {
    return failed(written.error());
  }
  if (auto closed = staging->out.close(); !closed) return failed(closed.error());
  // Only the staging file keeps the body from here on.
  codec::Bytes().swap(sealed.object.ciphertext);
  return StagedSeal{sealed.address, std::move(sealed.key), std::move(sealed.object),
                    plaintext_digest, std::move(staging->file)};
}

std::expected<codec::Oid, std::error_code> hash_fd(int fd) {
  codec::crypto::Blake3Hasher hasher;
  codec::Bytes piece(kStreamPieceSize);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code());
    }
    if (got == 0) break;
    hasher.update(codec::ByteView(piece.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finalize();
}

}  // namespace varn::core
