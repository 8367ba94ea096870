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

}  // namespace varn::core
