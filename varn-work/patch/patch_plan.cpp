/*
 * Decides what applying a parsed patch would do to each path, without writing to the working tree.
 * Every stanza's paths are checked first, then collisions between rows are found, and only then
 * are files read and rows decided in stanza order. A CliError ends the whole run, while a
 * RowRefused or RowConflict settles one row and lets the others go on. The steps share one
 * PlanReads, which caches what was read and later supplies the before-images. A last pass over the
 * finished rows looks at renames and tiers.
 */
#include "varn-work/patch/patch_plan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/merge/text_merge.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/patch/patch_apply.hpp"
#include "varn-work/patch/patch_collide.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/patch/patch_tiers.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kPlanBinaryText =
    "its bytes here are not text, and varn has no binary-patch format — the export side refuses "
    "to encode binary content and this side refuses to overwrite it";

constexpr std::string_view kPlanCrlfText =
    "its bytes here use CRLF line endings and a patch's line space is LF-only, so applying would "
    "silently rewrite every line ending in the file — a whole-file change no hunk in this patch "
    "describes (#1513)";

// Closes the descriptor on every way out.
struct PlanFd {
  // Negative when open failed, in which case there is nothing to close.
  int fd = -1;
  ~PlanFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The path comes from a stranger's patch, so it is caged, and cut when it is long; the root is
// shown whole, however it was reached.
CliError plan_read_error(const std::filesystem::path& root, std::string_view path,
                         std::string_view why) {
  return cli_error(fmt::format("read {}: {}", patch_tree_path_shown(root, path), why));
}

// What the stanza's paths are, once every path passed: the row's path and rename source.
struct PlanPaths {
  std::string path;
  std::optional<std::string> renamed_from;
};

// The checks that fail the run, done for every stanza before anything is read.
std::expected<std::vector<PlanPaths>, CliError> plan_checked_paths(const PatchRecord& patch) {
  std::vector<PlanPaths> out;
  out.reserve(patch.stanzas.size());
  for (const PatchStanza& stanza : patch.stanzas) {
    // The new path names the row, and the old path stands in when there is none, as for a deletion
    // that names only the file it removes.
    const std::optional<std::string>& named = stanza.new_path ? stanza.new_path : stanza.old_path;
    if (!named) {
      return std::unexpected(
          cli_error("malformed varn patch: a stanza names neither an old nor a new path"));
    }
    if (auto checked = check_stanza_paths(stanza); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    PlanPaths paths{.path = *named, .renamed_from = std::nullopt};
    // A rename without an old path must stop here: plan_one_stanza later dereferences
    // `renamed_from` for a rename without testing it.
    if (stanza.kind == StanzaKind::kRename) {
      if (!stanza.old_path) {
        return std::unexpected(cli_error(
            fmt::format("malformed varn patch: the rename to {} names no path it renames from",
                        cage_control_chars(patch_echo(*named)))));
      }
      paths.renamed_from = *stanza.old_path;
    }
    out.push_back(std::move(paths));
  }
  return out;
}

// What the run has read, by the patch's own path text: each working-tree file and each recorded
// reading is taken once, however many stanzas name the path. The files read become the plan's
// before-images.
struct PlanReads {
  // An empty optional records that the file is absent, which is also worth remembering. The
  // container must keep its elements in place on insertion, as std::map does: plan_rename holds a
  // pointer to the entry for the new path while it adds the one for the old path.
  std::map<std::string, std::optional<std::string>, std::less<>> files;
  // The value is the reason the path cannot be read. A path without such a reason is stored too,
  // as none, so it is not looked up again.
  std::map<std::string, std::optional<std::string>, std::less<>> unreadable;
  // The working-tree bytes read so far: the plan holds them as before-images.
  std::uint64_t bytes = 0;
};

// Returns a pointer into `reads.files`, valid as long as that map is. An absent file is a result
// and is cached; a failed read is an error, is not cached, and ends the run through the callers.
std::expected<const std::optional<std::string>*, CliError> plan_read_once(
    PlanReads& reads, const std::filesystem::path& root, const std::string& path,
    const PatchPlanOptions& options) {
  if (auto found = reads.files.find(path); found != reads.files.end()) return &found->second;
  std::expected<std::optional<std::string>, CliError> read;
  // Content handed in through the options takes the place of the file on disk for that path,
  // whether it says present or absent. It skips the checks in read_tree_file, but its size still
  // counts below.
  if (options.tree_in_place && options.tree_in_place->contains(path)) {
    read = options.tree_in_place->find(path)->second;
  } else {
    read = read_tree_file(root, path);
  }
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only on the first reading of a path, so a file named by several stanzas is counted
  // once.
  if (*read) reads.bytes += (*read)->size();
  return &reads.files.emplace(path, std::move(*read)).first->second;
}

// The reference points into the map and stays valid when other paths are added, so callers may
// keep it while they go on planning.
const std::optional<std::string>& plan_unreadable_once(PlanReads& reads, Workspace& workspace,
                                                       const std::string& path) {
  if (auto found = reads.unreadable.find(path); found != reads.unreadable.end()) {
    return found->second;
  }
  return reads.unreadable.emplace(path, unreadable_here_reason(workspace, path)).first->second;
}

PlannedRow plan_row(const PlanPaths& paths, RowOutcome outcome) {
  return PlannedRow{
      .path = paths.path, .renamed_from = paths.renamed_from, .outcome = std::move(outcome)};
}

RowOutcome plan_refused(std::string reason) {
  return RowRefused{.reason = std::move(reason)};
}

RowOutcome plan_conflict(std::string theirs, std::string detail, std::optional<codec::Oid> base) {
  return RowConflict{.theirs = std::move(theirs), .detail = std::move(detail), .base = base};
}

// Deletes only when the patch accounts for the whole file: the hunks must apply strictly and leave
// no line. If the file has two lines and the hunks remove just the first, one line is left and the
// row is refused, quoting that line. There is no three-way fallback for a deletion.
RowOutcome plan_delete(const PatchStanza& stanza, const std::optional<std::string>& here) {
  if (!here) {
    return plan_refused(
        "the stanza deletes it and it is absent here, so there is nothing to delete — refused "
        "rather than reporting a deletion that did not happen (#1997)");
  }
  if (stanza.hunks.empty()) {
    // A write without content is how the plan expresses a deletion.
    if (here->empty()) return RowWrite{.content = std::nullopt};
    return plan_refused(fmt::format(
        "the stanza deletes it with no hunks, which is how a patch deletes an empty file, and it "
        "is not empty here ({} byte(s)) — refused rather than removing content the patch never "
        "showed (#1992)",
        here->size()));
  }
  auto applied = apply_hunks_strictly(split_patch_lines(*here), stanza.hunks);
  if (!applied) {
    return plan_refused(fmt::format(
        "its content here differs from the content the stanza deletes ({}) — this is not the "
        "file the patch was made against, and a deletion that does not match is refused rather "
        "than destroying content the patch never showed (#1992)",
        applied.error()));
  }
  if (applied->lines.empty()) return RowWrite{.content = std::nullopt};
  return plan_refused(fmt::format(
      "the stanza's hunks leave {} line(s) of it, starting with {}, and a deletion leaves none",
      applied->lines.size(), patch_echo_quoted(applied->lines.front())));
}

// The three-way fallback of a modification that did not apply at its declared lines.
RowOutcome plan_three_way(Workspace& workspace, const PatchStanza& stanza, std::string_view path,
                          const std::string& here, const std::string& first_failure,
                          const std::optional<codec::Oid>& base_version,
                          std::string_view parent_shown) {
  // Without a parent version there is nothing to apply the hunks to, so both `theirs` and the base
  // stay empty and the strict failure is reported with the reason no merge was tried.
  if (!base_version) {
    return plan_conflict({},
                         fmt::format("{}, and this repo does not hold the change the patch names "
                                     "as its parent ({}), so there is no base for a three-way",
                                     first_failure, parent_shown),
                         std::nullopt);
  }
  std::string base_bytes;
  std::optional<codec::Oid> base_address;
  auto read = read_file_at_version(workspace, base_version, path);
  // Absent counts as opened: the base is then empty text with no address, and the hunks are tried
  // on that. Burned or sealed content and a failed read leave no usable base and give a conflict.
  const bool opened = read && (read->side.kind == DeltaSide::Kind::kAbsent ||
                               read->side.kind == DeltaSide::Kind::kReadable);
  if (!opened) {
    return plan_conflict(
        {},
        fmt::format("{}, and the patch's base version of this path cannot be opened here",
                    first_failure),
        std::nullopt);
  }
  if (read->side.kind == DeltaSide::Kind::kReadable) {
    base_bytes.assign(read->side.bytes.begin(), read->side.bytes.end());
    base_address = read->side.address;
  }
  auto on_base = apply_hunks_strictly(split_patch_lines(base_bytes), stanza.hunks);
  if (!on_base) {
    return plan_conflict({},
                         fmt::format("{}, and it does not apply to the change it names as its "
                                     "parent either ({}) — the patch and its header disagree",
                                     first_failure, on_base.error()),
                         base_address);
  }
  std::string theirs = join_patch_lines(*on_base);
  // The local text takes the same split and join as `theirs`, so whatever those steps do to a text
  // is done to both sides of the merge.
  const std::string ours = join_patch_lines(split_patch_lines(here));
  auto merged =
      core::merge_text(codec::as_bytes(base_bytes), codec::as_bytes(ours), codec::as_bytes(theirs));
  if (merged) {
    return RowMerged{.content = std::string(merged->begin(), merged->end())};
  }
  // The hunks did fit the base here, so `theirs` is complete and goes into the conflict together
  // with the base address. The detail is the original strict failure.
  return plan_conflict(std::move(theirs), first_failure, base_address);
}

// Tries the local file first and turns to the recorded base only if that fails, so a patch that
// applies strictly needs no parent version. The two refusals come first because the later steps
// need a file that exists and hunks to check it against.
RowOutcome plan_modify(Workspace& workspace, const PatchStanza& stanza, std::string_view path,
                       const std::optional<std::string>& here,
                       const std::optional<codec::Oid>& base_version,
                       std::string_view parent_shown) {
  if (stanza.hunks.empty()) {
    return plan_refused(
        "the stanza modifies it but carries no hunks, so it names no content to check and no "
        "change to make — format-patch never writes that stanza, and apply-patch refuses it "
        "rather than write the path from nothing or report a change it did not make (#1997)");
  }
  if (!here) {
    return plan_refused(
        "the stanza modifies it and it is absent here, so there is no file for its hunks to be a "
        "change to — refused rather than writing a new file with nothing checked (#2005)");
  }
  auto applied = apply_hunks_strictly(split_patch_lines(*here), stanza.hunks);
  if (applied) return RowWrite{.content = join_patch_lines(*applied)};
  return plan_three_way(workspace, stanza, path, *here, applied.error(), base_version,
                        parent_shown);
}

// Works out the content for the new path from the file at the old one. `here` is what stands at
// the new path, or none if nothing does or if both names are the same file. Unlike a modification,
// a rename whose hunks fail strictly is refused without a three-way attempt.
std::expected<RowOutcome, CliError> plan_rename(Workspace& workspace, const PatchStanza& stanza,
                                                PlanReads& reads, const std::string& old_path,
                                                const std::optional<std::string>& here,
                                                const PatchPlanOptions& options) {
  // Asked before the old file is opened. The earlier checks looked up readability for the new path
  // only.
  if (const auto& reason = plan_unreadable_once(reads, workspace, old_path)) {
    return rename_old_refusal(old_path, *reason);
  }
  auto old_read = plan_read_once(reads, workspace.root, old_path, options);
  if (!old_read) return std::unexpected(std::move(old_read.error()));
  const std::optional<std::string>& old_file = **old_read;
  if (!old_file) {
    return rename_old_refusal(old_path,
                              "is absent here, so there is nothing to move — refused rather than "
                              "writing a file the patch never showed (#1995)");
  }
  const std::string& old_bytes = *old_file;
  if (looks_binary(old_bytes)) return rename_old_refusal(old_path, kPlanBinaryText);
  std::string content;
  // A rename without hunks carries the bytes over untouched, with no split or join. That is why
  // the CRLF test applies only to the other branch: a pure rename of a CRLF file changes no line
  // ending.
  if (stanza.hunks.empty()) {
    content = old_bytes;
  } else {
    if (holds_crlf_pair(old_bytes)) return rename_old_refusal(old_path, kPlanCrlfText);
    auto applied = apply_hunks_strictly(split_patch_lines(old_bytes), stanza.hunks);
    if (!applied) {
      return rename_old_refusal(
          old_path, fmt::format("its content here is not the content the rename's hunks were "
                                "made against ({}) — refused rather than moving a file the patch "
                                "does not describe (#1995)",
                                applied.error()));
    }
    content = join_patch_lines(*applied);
  }
  // A file already at the new path is accepted if it holds exactly the bytes the rename would
  // write; any other content is refused.
  if (here && *here != content) {
    return plan_refused(
        "it already exists here with content other than the rename would write — refused rather "
        "than writing over it (#1995)");
  }
  return RowWrite{.content = std::move(content)};
}

// Counts the content an outcome keeps in memory, including the `theirs` side of a conflict.
// Deletions and refusals count as zero; their reason texts are not measured.
std::uint64_t plan_content_size(const RowOutcome& outcome) {
  if (const auto* write = std::get_if<RowWrite>(&outcome)) {
    return write->content ? write->content->size() : 0;
  }
  if (const auto* merged = std::get_if<RowMerged>(&outcome)) return merged->content.size();
  if (const auto* conflict = std::get_if<RowConflict>(&outcome)) return conflict->theirs.size();
  return 0;
}

// The refusals that need no working-tree read: a link on the way to either path, or a path this
// identity cannot read at the version the workspace reads by default.
std::optional<RowOutcome> plan_refused_before_reading(Workspace& workspace, const PlanPaths& paths,
                                                      PlanReads& reads) {
  const std::filesystem::path& root = workspace.root;
  // Needed besides the O_NOFOLLOW in read_tree_file, which covers only the last component of a
  // path: a link in a parent directory would still be followed by open.
  if (auto link = first_link_component(root, paths.path)) {
    return plan_refused(patch_link_refusal(*link));
  }
  if (paths.renamed_from) {
    if (auto link = first_link_component(root, *paths.renamed_from)) {
      return plan_refused(patch_link_refusal(*link));
    }
  }
  if (const auto& reason = plan_unreadable_once(reads, workspace, paths.path)) {
    return plan_refused(*reason);
  }
  return std::nullopt;
}

// A row that collides with another is refused whatever its file holds, so its file is not read:
// only the refusals that need no read are kept beside the collision.
RowOutcome plan_colliding_stanza(Workspace& workspace, const PlanPaths& paths, PlanReads& reads,
                                 std::string collision) {
  // Uses the same early checks as a normal row, then adds the readability of the old path, which
  // plan_rename would otherwise have asked about. If one of them refuses, both that refusal and
  // the collision go to refuse_for_collision; otherwise the collision is the reason.
  std::optional<RowOutcome> refused = plan_refused_before_reading(workspace, paths, reads);
  if (!refused && paths.renamed_from) {
    if (const auto& reason = plan_unreadable_once(reads, workspace, *paths.renamed_from)) {
      refused = rename_old_refusal(*paths.renamed_from, *reason);
    }
  }
  if (!refused) return plan_refused(std::move(collision));
  return refuse_for_collision(std::move(*refused), std::move(collision));
}

// A file a patch creates under a name of the tree writer's staging shape would be written and then
// never recorded, since every capture passes that shape over as a killed write's leftover; and
// `varn gc` may take it for one. None for any other name.
std::optional<std::string> plan_staging_name_refusal(std::string_view path) {
  if (!core::is_tree_staging_path(path)) return std::nullopt;
  // Without a slash, rfind returns npos, and adding 1 wraps to 0, so the whole path is the name.
  // For "src/x" the slash is at 3 and the name starts at 4.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return fmt::format(
      "its file name {} has the shape varn gives a working-tree file while writing it "
      "(.<name>.<pid>.<n>.varn-tmp): no capture records a file of that shape, and `varn gc` may "
      "remove it as the leftover of an interrupted write — refused rather than writing a file no "
      "change would hold",
      name);
}

// One stanza's row, by the steps that decide it in order.
std::expected<RowOutcome, CliError> plan_one_stanza(Workspace& workspace, const PatchStanza& stanza,
                                                    const PlanPaths& paths, PlanReads& reads,
                                                    const std::optional<codec::Oid>& base_version,
                                                    std::string_view parent_shown,
                                                    const PatchPlanOptions& options) {
  const std::filesystem::path& root = workspace.root;
  if (auto refused = plan_refused_before_reading(workspace, paths, reads)) return *refused;
  // Only these two kinds bring a new name into the tree. Deleting or modifying a file that already
  // has such a name is not stopped here.
  if (stanza.kind == StanzaKind::kAdd || stanza.kind == StanzaKind::kRename) {
    if (auto reason = plan_staging_name_refusal(paths.path)) return plan_refused(*reason);
  }
  // A rename that changes only the spelling, on a file system where both spellings are the one
  // file being moved: the file at the new spelling is the old file, not one in the way.
  static const std::optional<std::string> kPlanNothingHere;
  // Points either at the empty value or at an entry of `reads.files`, so file content is not
  // copied for each stanza.
  const std::optional<std::string>* here = &kPlanNothingHere;
  // The options' comparison is called only when there is a rename source.
  const bool same_file =
      paths.renamed_from && options.same_file(root / std::filesystem::path(*paths.renamed_from),
                                              root / std::filesystem::path(paths.path));
  // For the same file `here` stays none. Otherwise a rename from readme.md to README.md with hunks
  // would find the old content at the new path and be refused as a clash.
  if (!same_file) {
    auto read = plan_read_once(reads, root, paths.path, options);
    if (!read) return std::unexpected(std::move(read.error()));
    here = *read;
  }
  // Placed before the switch so that it covers deletions and the file at a rename's new path as
  // well as additions and modifications.
  if (*here && looks_binary(**here)) return plan_refused(std::string(kPlanBinaryText));
  switch (stanza.kind) {
    case StanzaKind::kRename:
      return plan_rename(workspace, stanza, reads, *paths.renamed_from, *here, options);
    case StanzaKind::kDelete:
      return plan_delete(stanza, *here);
    case StanzaKind::kAdd:
    case StanzaKind::kModify:
      break;
  }
  // Deletions and renames have returned by now. A deletion writes no lines back, and a rename
  // makes its own CRLF test on the old file when it has hunks.
  if (*here && holds_crlf_pair(**here)) return plan_refused(std::string(kPlanCrlfText));
  if (stanza.kind == StanzaKind::kAdd) {
    // None tells plan_added_file that the path is free; an empty file is passed as an empty view,
    // which is a different case.
    std::optional<std::string_view> existing;
    if (*here) existing = **here;
    // Only the outcome is taken, since plan_patch already holds a row with the checked path.
    return planned_add_row(paths.path, plan_added_file(existing, stanza.hunks)).outcome;
  }
  return plan_modify(workspace, stanza, paths.path, *here, base_version, parent_shown);
}

// The version the patch names as its parent, when this repository holds it. The row comes from a
// stranger, so only a whole version id is taken: a selector (`@`, `HEAD`, a branch, a prefix)
// would let the patch pick this repository's own versions as its base.
std::optional<codec::Oid> plan_base_version(Workspace& workspace,
                                            const std::optional<std::string>& parent) {
  // A whole id has two hex digits for each byte of the Oid. Anything shorter or longer is dropped
  // before it reaches the lookup, as is upper-case hex in the next test.
  if (!parent || parent->size() != 2 * codec::Oid::kSize) return std::nullopt;
  const bool lower_hex = std::ranges::all_of(
      *parent, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!lower_hex) return std::nullopt;
  auto resolved = resolve_version_prefix(workspace, *parent);
  // An id this repository does not hold is not an error: it matters only if some modification
  // later needs the three-way, which then reports a conflict.
  if (!resolved) return std::nullopt;
  return *resolved;
}

}  // namespace

// Uses a larger unit only when the number divides evenly, so the text is exact: 2147483648 gives
// "2 GiB", 1610612736 gives "1536 MiB" and 1000 gives "1000 bytes". Zero divides by everything, so
// it is tested for and shown as "0 bytes".
std::string patch_plan_limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes != 0 && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// Returns none for a file that is not there, its bytes for a regular file, and an error for
// anything else. The kind and size are taken from the open descriptor, not the path, so they
// describe the very file that is then read.
std::expected<std::optional<std::string>, CliError> read_tree_file(
    const std::filesystem::path& root, std::string_view path) {
  const std::filesystem::path full = root / std::filesystem::path(path);
  // Non-blocking, so a FIFO in the working tree cannot hold the run; it is refused below.
  PlanFd file{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    // ENOENT also covers a missing parent directory. A symbolic link as the last component makes
    // open fail with another code and becomes an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(plan_read_error(root, path, std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    return std::unexpected(plan_read_error(root, path, std::strerror(errno)));
  }
  // Opening a directory read-only succeeds, so it has to be turned away here to get the usual
  // message for it.
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(plan_read_error(root, path, std::strerror(EISDIR)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(plan_read_error(root, path, "not a regular file"));
  }
  // The patch picks which files are read and then split into lines, merged and held as
  // before-images: without a bound a few lines naming large files the tree holds cost gigabytes.
  const auto too_large = [&] {
    return plan_read_error(
        root, path,
        fmt::format("the file is larger than the {} apply-patch reads of a working-tree file",
                    patch_plan_limit_text(kPatchTreeFileLimit)));
  };
  // Tested before the reserve below, so an oversized file costs no memory. A file of exactly the
  // limit passes.
  if (static_cast<std::uint64_t>(info.st_size) > kPatchTreeFileLimit) {
    return std::unexpected(too_large());
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(plan_read_error(root, path, std::strerror(errno)));
    }
    if (got == 0) break;
    // The file may grow after fstat, so the bound is applied again to what actually arrives,
    // before it is appended.
    if (bytes.size() + static_cast<std::size_t>(got) > kPatchTreeFileLimit) {
      return std::unexpected(too_large());
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>{std::move(bytes)};
}

// Gives a reason only for burned or sealed content. A path that is absent or readable at that
// version gives none, and so does a lookup that fails, which leaves the decision to the later
// steps.
std::optional<std::string> unreadable_here_reason(Workspace& workspace, std::string_view path) {
  auto read = read_file_at_version(workspace, std::nullopt, path);
  if (!read) return std::nullopt;
  const std::string address = render_detail::hex8(read->side.address);
  switch (read->side.kind) {
    case DeltaSide::Kind::kBurned:
      return fmt::format(
          "its content was burned (ADR 0038) — the bytes at {} are gone by design, so there is "
          "nothing for the patch to apply onto",
          address);
    case DeltaSide::Kind::kSealed:
      return fmt::format(
          "this identity holds no live key for it (content {}) — a patch may not write onto a "
          "path it cannot read, because the three-way would have no `ours` side and a blind "
          "overwrite would destroy content nobody here can see",
          address);
    case DeltaSide::Kind::kAbsent:
    case DeltaSide::Kind::kReadable:
      break;
  }
  return std::nullopt;
}

// The row's own path is the new one, so a reason that concerns the old path has to name it.
RowOutcome rename_old_refusal(std::string_view old_path, std::string_view text) {
  return RowRefused{.reason = fmt::format("the rename's old path {}: {}",
                                          to_slash_path(std::filesystem::path(old_path)), text)};
}

std::expected<PatchPlan, CliError> plan_patch(Workspace& workspace, const PatchRecord& patch,
                                              const PatchPlanOptions& options) {
  auto checked = plan_checked_paths(patch);
  if (!checked) return std::unexpected(std::move(checked.error()));

  const std::optional<codec::Oid> base_version = plan_base_version(workspace, patch.parent);
  const std::string parent_shown = patch.parent ? patch_echo(*patch.parent) : "none";

  // Collisions depend only on the paths and the stanza kinds, so they are found before any file
  // is read: a patch naming one large file many times is refused without reading it at all.
  std::vector<PlannedRow> rows;
  rows.reserve(patch.stanzas.size());
  // The RowWrite is a placeholder so that the collision search has rows with paths to look at. The
  // loop below replaces every outcome before the rows are returned.
  for (const PlanPaths& paths : *checked) rows.push_back(plan_row(paths, RowWrite{}));
  std::vector<std::optional<std::string>> collisions =
      patch_collision_reasons(rows, patch.stanzas, workspace.root, options.same_file);

  PlanReads reads;
  std::uint64_t planned = 0;
  // `checked`, `rows` and `collisions` are all indexed by the stanza's position, so their order
  // must stay that of the patch.
  for (std::size_t i = 0; i < patch.stanzas.size(); ++i) {
    const PlanPaths& paths = (*checked)[i];
    if (collisions[i]) {
      rows[i].outcome = plan_colliding_stanza(workspace, paths, reads, std::move(*collisions[i]));
      continue;
    }
    auto outcome = plan_one_stanza(workspace, patch.stanzas[i], paths, reads, base_version,
                                   parent_shown, options);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    planned += plan_content_size(*outcome);
    // `planned` is a sum over the rows so far, while `reads.bytes` is already a running total.
    // With a limit of 100, reading 40 and planning 45 passes at 85; reading 10 more and planning
    // 10 makes 105 and ends the run. The test follows the planning of a stanza, so that stanza's
    // content is already in memory when it fails.
    if (planned + reads.bytes > options.content_limit) {
      return std::unexpected(cli_error(fmt::format(
          "the patch plans more than {} of file content (reached at {}), and apply-patch holds "
          "the whole plan in memory — refused",
          patch_plan_limit_text(options.content_limit), paths.path)));
    }
    rows[i].outcome = std::move(*outcome);
  }
  // Runs once all rows are decided and needs the file contents, so it must come before they are
  // moved into the result.
  refuse_renames_to_weaker_tiers(workspace, rows, reads.files);
  // The two maps have different comparators and cannot be moved as a whole. Move iterators take
  // the file contents over entry by entry; the keys are const and are copied.
  return PatchPlan{.rows = std::move(rows),
                   .before = std::map<std::string, std::optional<std::string>>(
                       std::make_move_iterator(reads.files.begin()),
                       std::make_move_iterator(reads.files.end()))};
}

// For callers that need the rows alone: the same plan, with the before-images dropped.
std::expected<std::vector<PlannedRow>, CliError> plan_patch_stanzas(
    Workspace& workspace, const PatchRecord& patch, const PatchPlanOptions& options) {
  auto plan = plan_patch(workspace, patch, options);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(plan->rows);
}

}  // namespace varn::work
