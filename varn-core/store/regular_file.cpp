/*
 * Reads a file only after learning that it is a regular one within a size bound.
 * read_regular_file_into opens first and then inspects the descriptor; read_control_file inspects
 * the path first, then goes through it and turns the outcome into bytes, nothing, or a refusal
 * text. read_rule_file_lossy builds on that and returns text.
 */
#include "varn-core/store/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

namespace {

std::string bound_text(std::uint64_t bound) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // A bound of 16 << 20 reads "16 MiB", and one of 16 reads "16 bytes".
  if (bound % kMiB == 0) return fmt::format("{} MiB", bound / kMiB);
  return fmt::format("{} bytes", bound);
}

}  // namespace

std::expected<RegularRead, std::error_code> read_regular_file_into(
    const std::filesystem::path& path, Bytes& out, std::uint64_t bound) {
  out.clear();
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait. The type is then taken from
  // the open descriptor, so it describes the very file that is read.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // A socket cannot be opened at all: it is no file either.
    if (errno == ENXIO) return RegularRead{FileShape::kNotRegular, {}};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  RegularRead found{FileShape::kRegular, st.st_mtim};
  if (!S_ISREG(st.st_mode)) {
    found.shape = FileShape::kNotRegular;
    return found;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > bound) {
    found.shape = FileShape::kTooLarge;
    return found;
  }
  auto read = read_fd_into(fd.get(), static_cast<std::size_t>(size), out, bound);
  if (!read) return std::unexpected(read.error());
  if (!*read) found.shape = FileShape::kTooLarge;
  return found;
}

std::expected<std::optional<Bytes>, std::string> read_control_file(
    const std::filesystem::path& path, std::uint64_t bound) {
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), why));
  };
  const auto too_large = [&] {
    return refused(fmt::format("larger than the {} this file may hold", bound_text(bound)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > bound) return too_large();
  Bytes bytes;
  // The path may have changed since the stat above, so the shape is judged again on the opened
  // file.
  auto read = read_regular_file_into(path, bytes, bound);
  if (!read) return std::nullopt;
  switch (read->shape) {
    case FileShape::kRegular:
      return bytes;
    case FileShape::kNotRegular:
      return refused("not a regular file");
    case FileShape::kTooLarge:
      break;
  }
  return too_large();
}

std::expected<std::string, std::string> read_rule_file_lossy(const std::filesystem::path& path) {
  auto bytes = read_control_file(path, kRuleFileBound);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing or unreadable file gives empty text, the same as an empty file does.
  if (!*bytes) return std::string();
  return codec::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

}  // namespace varn::core
