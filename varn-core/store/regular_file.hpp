#pragma once
// Reads that take only a regular file. A FIFO, socket or device where a file was expected is
// never waited on nor drained, and a file past its bound is never read whole: the working tree
// and the control files in it are anyone's to shape, and one `mkfifo` or a link to `/dev/zero`
// must not hang or exhaust a verb.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::core {

// What the read found at the path.
enum class FileShape : std::uint8_t {
  kRegular,     // read whole into the buffer
  kNotRegular,  // a FIFO, socket, device or directory: nothing was read
  kTooLarge,    // a regular file past the bound: what was read is dropped
};

struct RegularRead {
  FileShape shape = FileShape::kRegular;
  std::timespec modified{};  // the last-write time of the file that was opened
};

// Rule files a person writes: `.varnignore`, `.varnattributes`, the view.
inline constexpr std::uint64_t kRuleFileBound = std::uint64_t{16} << 20;

// Opens the path (a link is followed) without blocking and without taking a terminal, and reads
// it only when it is a regular file of at most `bound` bytes, straight into a buffer of the
// file's size that keeps its capacity from one call to the next. A file that grows past the
// bound while it is read counts as too large. An open or read failure is the system's error.
// Meant for entries already known to be files (the walk looked at them); anything else goes
// through read_control_file, which looks before it opens.
std::expected<RegularRead, std::error_code> read_regular_file_into(
    const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint64_t bound);

// A control file's bytes: none when it is missing or cannot be read, which every control file
// treats as empty. A path that holds no regular file, or one past the bound, is refused with
// "read {path}: {why}": reading it as empty would quietly drop what it says. Nothing that is no
// regular file is opened at all, so a device is never woken by a read.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_control_file(
    const std::filesystem::path& path, std::uint64_t bound);

// A rule file's text through read_control_file within kRuleFileBound: empty when there is none,
// and each sequence that is not UTF-8 read as U+FFFD, so that one bad byte spoils only its own
// line.
std::expected<std::string, std::string> read_rule_file_lossy(const std::filesystem::path& path);

}  // namespace varn::core
