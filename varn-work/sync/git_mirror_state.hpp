#pragma once
// What the rest of the system asks of the git mirror's bookkeeping under `.varn/git-mirror/`
// without opening git.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/signing_hazard.hpp"

namespace varn::work {

struct Workspace;

// The version the recorded git `main` stands for; nothing when no mirror is bound or it records
// none. Never fails.
std::optional<codec::Oid> load_git_mirror_state(const Workspace& workspace);

// What the git checkout's `main` already holds of the working change's pending paths, for the
// advice against signing content that landed through git; nothing when there is no checkout
// `main` or nothing matches. Fails only when the working tree's ignore rules cannot be loaded.
std::expected<std::optional<LandedContent>, CliError> load_mirror_view(const Workspace& workspace);

// Whether a marked commit was made by the mirror from a version, or came from git.
enum class MarkOrigin : std::uint8_t { kVarn = 0, kGit = 1 };

// The mirror's `marks`: which git commit stands for which version, both ways. Several versions
// may share one commit; `by_sha` keeps one of them and `by_version` all.
struct MirrorMarks {
  std::map<std::string, std::pair<codec::Oid, MarkOrigin>> by_sha;
  std::map<codec::Oid, std::pair<std::string, MarkOrigin>> by_version;
  bool operator==(const MirrorMarks&) const = default;
};

// Lines of "<commit> <64 hex version id> <varn|git>"; a later line wins in each direction. The
// first bad line ends the reading with its message.
std::expected<MirrorMarks, std::string> parse_mirror_marks(std::string_view text);
// The commit the marks record for a version.
std::optional<std::string> mirror_commit_field(const MirrorMarks& marks, const codec::Oid& version);
// The marks of the store's git mirror; none when the file is missing, unreadable or malformed.
std::optional<MirrorMarks> load_mirror_marks(const std::filesystem::path& store_dir);

}  // namespace varn::work
