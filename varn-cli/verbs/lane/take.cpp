// `varn lane take <id-or-name> <path>...`. Another session may be editing the lane while the take
// runs, so every write is judged twice: once against the lane as read at the start, and again
// against the file as it stands just before it is replaced or removed. A lane file is replaced
// through a fresh file renamed over it, and nothing is written or removed through a link.

#include "varn-cli/verbs/lane/take.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"
#include "varn-cli/verbs/primary_only.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/lanes/lane_take.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/tree/capture_seals.hpp"
#include "varn-work/tree/tree_read.hpp"

namespace varn::cli::verbs {

namespace fs = std::filesystem;

namespace {

// A file in a working tree as the take sees it: nothing there, a regular file's bytes, or
// something the take must not write over (a directory, a link, a file it cannot read).
struct TakeDiskFile {
  enum class Kind : std::uint8_t { kAbsent, kFile, kOther };
  Kind kind = Kind::kAbsent;
  codec::Bytes bytes;
  // For a link of the primary read through: the root-relative path its bytes are read from.
  std::optional<std::string> source;
};

TakeDiskFile take_read_disk_file(const fs::path& root, std::string_view path) {
  const std::optional<fs::path> file = core::path_in_tree(root, path);
  if (!file) {
    // A parent that is missing leaves nothing here; one that is a link or a file leads out of
    // the tree, which is not this tree's file.
    return core::first_link_on_path(root, fs::path(path))
               ? TakeDiskFile{TakeDiskFile::Kind::kOther, {}, {}}
               : TakeDiskFile{};
  }
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? TakeDiskFile{}
                                               : TakeDiskFile{TakeDiskFile::Kind::kOther, {}, {}};
  }
  if (!S_ISREG(st.st_mode)) return {TakeDiskFile::Kind::kOther, {}, {}};
  auto bytes = core::read_file_once(*file);
  if (!bytes) return {TakeDiskFile::Kind::kOther, {}, {}};
  return {TakeDiskFile::Kind::kFile, std::move(*bytes), {}};
}

// The primary's bytes at the path as its capture recorded them: a link naming a regular file
// elsewhere in the tree is captured as that file's bytes, so it is read through, by the target's
// own path and without following a link on the way; anything the capture passes over (a link out
// of the tree or into its control directories, a dangling link, a path through a directory link)
// is no file here.
TakeDiskFile take_read_primary_file(const fs::path& root, std::string_view path) {
  TakeDiskFile file = take_read_disk_file(root, path);
  if (file.kind != TakeDiskFile::Kind::kOther) return file;
  const std::optional<fs::path> at = core::path_in_tree(root, path);
  struct stat st {};
  if (!at || ::lstat(at->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  const fs::path target = ec ? fs::path() : fs::canonical(*at, ec);
  if (ec) return {};
  const fs::path inside = target.lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") return {};
  for (const fs::path& part : inside) {
    if (part == ".varn" || part == ".git") return {};
  }
  codec::Bytes bytes;
  auto read = read_below_root(root, inside.generic_string(), bytes);
  if (!read || *read != TreeReadShape::kRegular) return {};
  return {TakeDiskFile::Kind::kFile, std::move(bytes), inside.generic_string()};
}

// Whether the lane's file still stands as it was read: the same bytes, or still nothing.
bool take_lane_file_unchanged(const fs::path& lane_root, std::string_view path,
                              const TakeLaneFiles& as_read) {
  const TakeDiskFile now = take_read_disk_file(lane_root, path);
  const auto read = as_read.find(path);
  if (read == as_read.end()) return now.kind == TakeDiskFile::Kind::kAbsent;
  return now.kind == TakeDiskFile::Kind::kFile && now.bytes == read->second;
}

// The lane opened over the shared store with the primary's key state: its recorded version's
// tree and a view to read that tree's contents through the lane's own keyring.
struct TakeLaneSide {
  core::Engine engine{fs::path{}, std::string{}};
  codec::ManifestMap recorded;
  TakeLaneFiles files;
};

std::expected<TakeLaneSide, CliError> take_open_lane(const Workspace& workspace,
                                                     const core::LaneRecord& lane) {
  core::StoreLayout layout;
  layout.store_dir = workspace.store_dir;
  layout.position_dir = lane.path / ".varn";
  layout.custody = workspace.layout.custody;
  auto engine = core::load_engine_state(layout, lane.path, true, true);
  if (!engine) {
    return std::unexpected(cli_error(
        fmt::format("open lane '{}': {}", lane.id, codec::codec_error_display(engine.error()))));
  }
  TakeLaneSide side;
  side.engine = std::move(*engine);
  std::optional<codec::Oid> version = core::load_working(layout);
  if (!version) version = core::load_tip(layout);
  if (version) side.recorded = side.engine.graph_manifest_or_empty(*version);
  auto tree = read_working_tree(lane.path);
  if (!tree) return std::unexpected(std::move(tree.error()));
  for (capture::WorkingEntry& entry : tree->entries) {
    side.files.emplace(std::move(entry.path), std::move(entry.bytes));
  }
  return side;
}

// The lane's recorded content at the path is what its working tree holds now: nothing of its own
// would be lost by replacing it.
bool take_lane_matches_record(TakeLaneSide& lane, const Workspace& workspace,
                              const codec::ManifestEntry& recorded, const std::string& path) {
  const auto on_disk = lane.files.find(path);
  if (on_disk == lane.files.end()) return false;
  const core::ReadView view = core::flush_escrow(lane.engine, workspace.now);
  auto content = core::read_content(view, recorded.address, lane.engine.identity_text());
  return content && *content == on_disk->second;
}

struct TakeJudge {
  const Workspace& workspace;
  const core::LaneRecord& lane;
  TakeLaneSide& side;
  const std::set<std::string, std::less<>>& uncaptured;
  const codec::AttributeRules& rules;
  // The seal the primary's capture gives each file it holds now.
  const std::map<std::string, codec::Seal, codec::PathLess>& captured;
};

// The path's bytes sealed as the primary's capture seals them: a link's at the stricter of its
// rule and its target's, a hard link's at the strictest of every path of its file; none when
// that cannot be decided, which keeps the bytes from a sealed lane.
std::optional<codec::Seal> take_seal(const TakeJudge& judge, const std::string& path,
                                     const TakeDiskFile& primary) {
  if (primary.kind == TakeDiskFile::Kind::kFile) {
    if (auto captured = judge.captured.find(path); captured != judge.captured.end()) {
      return captured->second;
    }
  }
  return primary.source ? seal_for_link(judge.rules, path, *primary.source)
                        : std::optional(seal_for_path(judge.rules, path));
}

// Steps that decide a path without writing: none when the path is to be written.
std::optional<TakeOutcome> take_judge(TakeJudge& judge, const std::string& path,
                                      const TakeDiskFile& primary) {
  if (!judge.uncaptured.contains(path)) return TakeOutcome::kNothingToTake;
  const auto lane_file = judge.side.files.find(path);
  const bool primary_has = primary.kind == TakeDiskFile::Kind::kFile;
  const bool lane_has = lane_file != judge.side.files.end();
  const std::optional<codec::Seal> seal = take_seal(judge, path, primary);
  const bool withheld = !judge.lane.hold_restricted && (!seal || seal->visibility.is_restricted());
  // A sealed lane lacks a restricted path because it is withheld there, not because it agrees
  // with a deletion: that deletion could never travel with the lane.
  if ((primary_has && lane_has && lane_file->second == primary.bytes) ||
      (!primary_has && !lane_has && !withheld)) {
    return TakeOutcome::kAlreadyTaken;
  }
  if (withheld) return TakeOutcome::kRefusedRestricted;
  const auto recorded = judge.side.recorded.find(path);
  if (recorded != judge.side.recorded.end()) {
    if (!take_lane_matches_record(judge.side, judge.workspace, recorded->second, path)) {
      return TakeOutcome::kRefusedLaneWork;
    }
  } else if (lane_has) {
    return TakeOutcome::kRefusedLaneWork;
  }
  return std::nullopt;
}

std::expected<codec::Oid, CliError> take_record_primary(Workspace& handle,
                                                        const TreeCapture& capture,
                                                        const std::optional<codec::Oid>& base,
                                                        std::string_view description) {
  return record_working_change(handle, capture, base, description, {});
}

}  // namespace

std::string_view take_outcome_text(TakeOutcome outcome) {
  switch (outcome) {
    case TakeOutcome::kTaken:
      return "taken";
    case TakeOutcome::kTakenDeletion:
      return "taken (deletion — the lane's copy was removed to match)";
    case TakeOutcome::kAlreadyTaken:
      return "already taken (lane and primary agree — no-op)";
    case TakeOutcome::kNothingToTake:
      return "nothing to take (content already landed or anchored — not uncaptured work)";
    case TakeOutcome::kRefusedLaneWork:
      return "REFUSED — the lane holds its own unrecorded work here; an overlay would destroy it "
             "(capture it in the lane first, or take into another lane)";
    case TakeOutcome::kRefusedRestricted:
      return "REFUSED — restricted path, and this lane is sealed (its hold carries no Restricted "
             "key, ADR 0047)";
  }
  return "";
}

std::expected<TakeOutcome, CliError> take_write_into_lane(
    const fs::path& lane_root, const std::string& path, const TakeLaneFiles& as_read,
    const std::optional<codec::Bytes>& primary, core::TreeFileAccess access) {
  if (!take_lane_file_unchanged(lane_root, path, as_read)) return TakeOutcome::kRefusedLaneWork;
  if (!primary) {
    auto removed = core::remove_tree_file(lane_root, path);
    if (removed && *removed != core::TreeRemoval::kNotInTree) return TakeOutcome::kTakenDeletion;
    std::string reason = removed ? std::string("a directory above it is a link or not a directory")
                                 : std::move(removed.error());
    return std::unexpected(cli_error(
        fmt::format("remove {}: {}", cage_control_chars(display_path(lane_root / path)), reason)));
  }
  if (auto written = core::write_tree_file(lane_root, path, *primary, access); !written) {
    return std::unexpected(cli_error(std::move(written.error())));
  }
  return TakeOutcome::kTaken;
}

bool take_counts_as_taken(TakeOutcome outcome) {
  return outcome == TakeOutcome::kTaken || outcome == TakeOutcome::kTakenDeletion;
}

std::string take_report_text(std::string_view lane_id, std::string_view lane_dir,
                             std::span<const TakeRow> rows) {
  std::string text = fmt::format("take into lane '{}' ({}):\n", lane_id, lane_dir);
  bool taken = false;
  for (const TakeRow& row : rows) {
    text += fmt::format("  {}  {}\n", cage_control_chars(codec::to_slash_path(row.path)),
                        take_outcome_text(row.outcome));
    taken = taken || take_counts_as_taken(row.outcome);
  }
  if (taken) {
    text += fmt::format(
        "the primary keeps its bytes — once the taken change lands unamended they read as covered "
        "and its next catch-up clears them without a signature (ADR 0058)\nname the work in the "
        "lane:  cd {} && varn describe -m \"<subject>\"\n",
        lane_dir);
  }
  return text;
}

VerbResult take_into_lane(Workspace& workspace, std::string_view id_or_name,
                          std::span<const std::string> paths) {
  if (auto refused = refuse_in_lane(workspace, "`varn lane take`")) {
    return std::unexpected(std::move(*refused));
  }
  if (paths.empty()) {
    return std::unexpected(cli_error("usage: varn lane take <id-or-name> <path>..."));
  }
  auto found = find_lane(workspace, id_or_name);
  if (!found) return std::unexpected(std::move(found.error()));
  const core::LaneRecord& lane = *found;
  const std::string lane_dir = cage_control_chars(display_path(lane.path));
  // Only a directory that is this store's lane of that id is written into: the registry's path
  // may since hold another repository, or another repository's lane of the same id.
  if (!dir_is_lane(workspace, lane)) {
    return std::unexpected(cli_error(fmt::format(
        "lane '{}' has no live directory at {} — reap it (`varn lane rm {}`) or re-spawn it",
        lane.id, lane_dir, lane.id)));
  }
  // The root itself arrives rebased as the empty path; it is named the way it can be typed.
  for (const std::string& path : paths) {
    if (!codec::validate_repo_path(path)) {
      return std::unexpected(
          cli_error(fmt::format("{}: the take names repo-relative paths, exactly as the refusal "
                                "listed them",
                                path.empty() ? std::string(".") : cage_control_chars(path))));
    }
  }

  auto guarded = primary_take_guard(workspace, take_record_primary);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  const std::set<std::string, std::less<>> uncaptured(guarded->begin(), guarded->end());

  auto side = take_open_lane(workspace, lane);
  if (!side) return std::unexpected(std::move(side.error()));
  auto rules = attribute_rules_on_disk(workspace.root);
  if (!rules) return std::unexpected(cli_error(std::move(rules.error())));

  auto captured = captured_seals_now(workspace.root);
  if (!captured) return std::unexpected(std::move(captured.error()));

  TakeJudge judge{workspace, lane, *side, uncaptured, *rules, *captured};
  std::vector<TakeRow> rows;
  std::size_t taken = 0;
  bool succeeded = false;
  for (const std::string& path : paths) {
    const TakeDiskFile primary = take_read_primary_file(workspace.root, path);
    std::optional<TakeOutcome> outcome = take_judge(judge, path, primary);
    if (!outcome) {
      std::optional<codec::Bytes> bytes;
      if (primary.kind == TakeDiskFile::Kind::kFile) bytes = primary.bytes;
      // As private in the lane as the primary's capture seals it.
      const std::optional<codec::Seal> seal = take_seal(judge, path, primary);
      const core::TreeFileAccess access = core::tree_file_access(
          seal ? seal->visibility : codec::visibility_for_path(*rules, path));
      auto written = take_write_into_lane(lane.path, path, side->files, bytes, access);
      if (!written) return std::unexpected(std::move(written.error()));
      outcome = *written;
    }
    if (take_counts_as_taken(*outcome)) ++taken;
    succeeded =
        succeeded || take_counts_as_taken(*outcome) || *outcome == TakeOutcome::kAlreadyTaken;
    rows.push_back({path, *outcome});
  }

  if (taken > 0) {
    record_workspace_op(workspace, "lane take",
                        fmt::format("take {} path(s) into lane {}", taken, lane.id), false);
  }
  std::string report = take_report_text(lane.id, lane_dir, rows);
  if (!succeeded) {
    while (!report.empty() && (report.back() == '\n' || report.back() == ' ')) report.pop_back();
    return std::unexpected(cli_error(std::move(report)));
  }
  return text_outcome(std::move(report));
}

VerbResult lane_take_verb(const VerbArgs& leaf_args) {
  std::vector<std::string> words = leaf_args.positionals();
  if (!words.empty() && words.front() == "take") words.erase(words.begin());
  if (words.size() < 2) {
    return std::unexpected(cli_error("usage: varn lane take <id-or-name> <path>..."));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const std::string id_or_name = words.front();
  return take_into_lane(*workspace, id_or_name, std::span(words).subspan(1));
}

}  // namespace varn::cli::verbs
