#pragma once
// The mirror's `state`: the repository's heads and the commit git `main` named when a ferry run
// last saved, and the two file routines every file of `.varn/git-mirror/` goes through.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::core {

struct MirrorState {
  // File order, repeats kept.
  std::vector<codec::Oid> heads;
  // The commit id as git prints it (lower-case hex).
  std::optional<std::string> git_main;
  bool operator==(const MirrorState&) const = default;
};

// "git-main <commit>" and "varn-head <64 hex>" lines; blank lines skipped, a later "git-main"
// winning. The first bad line ends the reading with its message, which names its physical line
// number.
std::expected<MirrorState, std::string> parse_mirror_state(std::string_view text);
// The "git-main" line when there is one, then one "varn-head" line per head, in lower case.
std::string format_mirror_state(const MirrorState& state);

// The file as text, invalid UTF-8 replaced; any read failure, a missing file among them, is the
// empty text.
std::string read_text_or_empty(const std::filesystem::path& path);
// Replaces the file whole and atomically; a failure is "write {path}: {why}".
std::expected<void, std::string> write_mirror_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

// `config` and `identity`: "key = value" lines, every key kept (a missing or unreadable file is
// the empty map).
codec::KeyValues read_mirror_key_values(const std::filesystem::path& path);
// Replaces such a file whole with the map in key order. A key or value that would not read back
// as itself (empty key, "=" or "#" leading the key, a line break or surrounding white space) is
// refused by name, never written to shift the file's lines.
std::expected<void, std::string> write_mirror_key_values(const std::filesystem::path& path,
                                                         const codec::KeyValues& entries);

}  // namespace varn::core
