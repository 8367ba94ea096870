/*
 * Turns the mirror's state into text and back, and moves the mirror's files to and from disk.
 * Parsing and formatting work on text alone and touch no file. Reading a file turns a failure into
 * empty text, while writing one returns an error message. The key-value functions go through the
 * same two file routines, so they behave alike on failure.
 */
#include "varn-core/git_mirror/state.hpp"

#include <fmt/format.h>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

std::expected<MirrorState, std::string> parse_mirror_state(std::string_view text) {
  MirrorState state;
  std::size_t pos = 0;
  // The count advances in the loop header, so a blank line skipped by `continue` is still counted
  // and the messages give the physical line.
  for (std::size_t number = 1; pos < text.size(); ++number) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string_view entry = line.substr(0, space);
    // The line is already trimmed, so `git-main` followed only by spaces has no space left to find
    // and is refused here. Past this check the value cannot be empty.
    if (space == std::string_view::npos || (entry != "git-main" && entry != "varn-head"))
      return std::unexpected(fmt::format("state line {}: unknown entry", number));
    const std::string_view value = codec::trim_white_space(line.substr(space + 1));
    if (entry == "git-main") {
      state.git_main = std::string(value);
      continue;
    }
    const auto head = codec::parse_hex_id<codec::Oid>(value);
    if (!head) return std::unexpected(fmt::format("state line {}: bad change id", number));
    state.heads.push_back(*head);
  }
  return state;
}

std::string format_mirror_state(const MirrorState& state) {
  std::string out;
  if (state.git_main) out += "git-main " + *state.git_main + "\n";
  for (const codec::Oid& head : state.heads) out += "varn-head " + codec::hex_encode(head) + "\n";
  return out;
}

// The read error is dropped, so a caller cannot tell a missing or unreadable file from an empty
// one.
std::string read_text_or_empty(const std::filesystem::path& path) {
  const auto bytes = read_with_retry(path);
  if (!bytes) return {};
  return codec::utf8_lossy(codec::as_text(*bytes));
}

std::expected<void, std::string> write_mirror_file(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  if (auto written = write_atomic(path, bytes); !written)
    return std::unexpected(fmt::format("write {}: {}", path.string(), written.error().message()));
  return {};
}

codec::KeyValues read_mirror_key_values(const std::filesystem::path& path) {
  return codec::parse_key_values(read_text_or_empty(path));
}

std::expected<void, std::string> write_mirror_key_values(const std::filesystem::path& path,
                                                         const codec::KeyValues& entries) {
  // The whole map is checked before the write begins, so one refused entry leaves the file on disk
  // as it was.
  for (const auto& [key, value] : entries) {
    // An equals sign is refused anywhere in the key, `a=b` as well as `=a`, but `#` only at its
    // start. A value may hold either, and may be empty.
    const bool key_reads_back = !key.empty() && codec::trim_white_space(key) == key &&
                                !key.starts_with('#') &&
                                key.find_first_of("=\n\r") == std::string::npos;
    const bool value_reads_back =
        codec::trim_white_space(value) == value && value.find_first_of("\n\r") == std::string::npos;
    if (!key_reads_back || !value_reads_back)
      return std::unexpected(fmt::format("write {}: the entry '{}' would not read back as written",
                                         path.string(), key));
  }
  return write_mirror_file(path, codec::write_key_values(entries));
}

}  // namespace varn::core
