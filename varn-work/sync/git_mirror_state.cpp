#include "varn-work/sync/git_mirror_state.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <system_error>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/signing_hazard.hpp"

namespace varn::work {

std::optional<codec::Oid> load_git_mirror_state(const Workspace& /*workspace*/) {
  // No verb binds a git mirror yet, so none has recorded a landed `main`.
  return std::nullopt;
}

std::expected<std::optional<LandedContent>, CliError> load_mirror_view(
    const Workspace& /*workspace*/) {
  // This build reads no git checkout, so there is no `main` to compare the working change with,
  // and nothing is captured or loaded to find that out.
  return std::optional<LandedContent>{};
}

std::expected<MirrorMarks, std::string> parse_mirror_marks(std::string_view text) {
  MirrorMarks marks;
  std::size_t pos = 0;
  for (std::size_t number = 1; pos < text.size(); ++number) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty()) continue;
    const std::vector<std::string_view> words = codec::split_white_space(line);
    if (words.size() < 3) {
      return std::unexpected(
          fmt::format("marks line {}: expected `<sha> <change-id> <origin>`", number));
    }
    MarkOrigin origin;
    if (words[2] == "varn") {
      origin = MarkOrigin::kVarn;
    } else if (words[2] == "git") {
      origin = MarkOrigin::kGit;
    } else {
      return std::unexpected(fmt::format("marks line {}: unknown origin '{}'", number, words[2]));
    }
    const auto version = codec::parse_hex_id<codec::Oid>(words[1]);
    if (!version) return std::unexpected(fmt::format("marks line {}: bad change id", number));
    const std::string commit(words[0]);
    marks.by_version.insert_or_assign(*version, std::pair{commit, origin});
    marks.by_sha.insert_or_assign(commit, std::pair{*version, origin});
  }
  return marks;
}

std::optional<std::string> mirror_commit_field(const MirrorMarks& marks,
                                               const codec::Oid& version) {
  auto found = marks.by_version.find(version);
  if (found == marks.by_version.end()) return std::nullopt;
  return found->second.first;
}

std::optional<MirrorMarks> load_mirror_marks(const std::filesystem::path& store_dir) {
  auto bytes = core::read_with_retry(store_dir / "git-mirror" / "marks");
  if (!bytes) return std::nullopt;
  const std::string text = codec::utf8_lossy(codec::as_text(*bytes));
  auto marks = parse_mirror_marks(text);
  if (!marks) return std::nullopt;
  return std::move(*marks);
}

}  // namespace varn::work
