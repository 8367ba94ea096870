#include "varn-work/patch/patch_write.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/patch/patch_plan.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

std::string patch_write_errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// A full working-tree path as messages show it.
// The refusal for a path that passes through a symbolic link at the moment it is acted on.
std::optional<std::string> patch_write_link_refusal(const fs::path& root, std::string_view path) {
  const std::optional<std::string> link = first_link_component(root, path);
  if (!link) return std::nullopt;
  return patch_link_refusal(*link);
}

// The bytes at a path known to pass through no link; none when nothing is there. Read as the
// planner reads the tree, so what the writer keeps to put back is what the plan was made from.
std::expected<std::optional<std::string>, std::string> patch_write_read(const fs::path& root,
                                                                        std::string_view path) {
  auto read = read_tree_file(root, path);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::optional<fs::perms> patch_write_mode(const fs::path& root, std::string_view path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root / fs::path(path), ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  return status.permissions() & fs::perms::mask;
}

const std::string* patch_write_content(const RowOutcome& outcome) {
  if (const auto* write = std::get_if<RowWrite>(&outcome)) {
    return write->content ? &*write->content : nullptr;
  }
  if (const auto* merged = std::get_if<RowMerged>(&outcome)) return &merged->content;
  return nullptr;
}

// The parent directories of each path that do not exist yet, deepest first: what a failed run
// removes again.
std::vector<std::string> patch_write_missing_dirs(const fs::path& root,
                                                  const std::vector<std::string>& paths) {
  std::set<std::string> missing;
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string dir = path.substr(0, slash);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(root / fs::path(dir), ec))) missing.insert(dir);
    }
  }
  std::vector<std::string> dirs(missing.begin(), missing.end());
  std::ranges::stable_sort(dirs, [](const std::string& a, const std::string& b) {
    return std::ranges::count(a, '/') > std::ranges::count(b, '/');
  });
  return dirs;
}

// The writer's run: the rows, what they need undone, and the steps taken so far.
class PatchTreeWriter {
 public:
  PatchTreeWriter(const fs::path& root, const PatchWriteFault& fault, const PatchFileAccess& access,
                  std::set<std::string, codec::PathLess> applied)
      : root_(root), fault_(fault), access_(access), applied_(std::move(applied)) {}

  // Notes what the path holds before the run first changes it.
  // The verb names what the run would do to the path, for a refusal.
  std::optional<std::string> remember(
      std::string_view path, std::string_view verb,
      const std::map<std::string, std::optional<std::string>, codec::PathLess>& before) {
    if (seen_.contains(std::string(path))) return std::nullopt;
    if (auto link = patch_write_link_refusal(root_, path)) {
      return fmt::format("{} {}: {}", verb, patch_tree_path_shown(root_, path), *link);
    }
    TreeUndo::File file{std::string(path), std::nullopt, patch_write_mode(root_, path),
                        std::nullopt};
    if (const auto known = before.find(std::string(path)); known != before.end()) {
      file.bytes = known->second;
    } else {
      auto read = patch_write_read(root_, path);
      if (!read) return std::move(read.error());
      file.bytes = std::move(*read);
    }
    seen_.insert(file.path);
    undo_.files.push_back(std::move(file));
    return std::nullopt;
  }

  void set_created_dirs(std::vector<std::string> dirs) { undo_.created_dirs = std::move(dirs); }

  // What is to be put back: the paths a step of the run changed, each with what it left there;
  // not those a failed or refused step never changed (a link swapped in by another process, or a
  // name the file system would not take, is not the run's to undo).
  TreeUndo undo() const {
    TreeUndo undo{{}, undo_.created_dirs};
    for (const TreeUndo::File& file : undo_.files) {
      const auto left = left_.find(file.path);
      if (left == left_.end()) continue;
      undo.files.push_back(file);
      undo.files.back().left = left->second;
    }
    return undo;
  }

  // Each step: the link check made again, the fault hook, then the tree call.
  std::optional<std::string> write(std::string_view path, const std::string& bytes) {
    if (applied_.contains(path)) {
      left_.insert_or_assign(std::string(path), bytes);
      return std::nullopt;
    }
    if (auto refused = before_step(PatchWriteStep::Kind::kWrite, path)) {
      return fmt::format("write {}: {}", patch_tree_path_shown(root_, path), *refused);
    }
    if (auto written = core::write_tree_file(root_, path, codec::as_bytes(bytes), access_(path));
        !written) {
      return std::move(written.error());
    }
    left_.insert_or_assign(std::string(path), bytes);
    return std::nullopt;
  }

  std::optional<std::string> remove(std::string_view path) {
    const auto failed = [&](std::string_view why) {
      return fmt::format("remove {}: {}", patch_tree_path_shown(root_, path), why);
    };
    if (applied_.contains(path)) {
      left_.insert_or_assign(std::string(path), std::nullopt);
      return std::nullopt;
    }
    if (auto refused = before_step(PatchWriteStep::Kind::kRemove, path)) return failed(*refused);
    auto removed = core::remove_tree_file(root_, path);
    if (!removed) return failed(removed.error());
    switch (*removed) {
      case core::TreeRemoval::kRemoved:
        left_.insert_or_assign(std::string(path), std::nullopt);
        return std::nullopt;
      case core::TreeRemoval::kAlreadyGone:
        return failed(patch_write_errno_text(ENOENT));
      case core::TreeRemoval::kNotInTree:
        break;
    }
    return failed(patch_write_errno_text(ENOTDIR));
  }

  // Only ever between two spellings of one file, after the row's content was written under the
  // new one: both names then lead to what that write left.
  std::optional<std::string> rename(std::string_view from, std::string_view to) {
    const auto failed = [&](std::string_view why) {
      return fmt::format("rename {} to {}: {}", patch_tree_path_shown(root_, from),
                         patch_tree_path_shown(root_, to), why);
    };
    if (auto refused = before_step(PatchWriteStep::Kind::kRename, from)) return failed(*refused);
    if (auto link = patch_write_link_refusal(root_, to)) return failed(*link);
    auto renamed = core::rename_tree_file(root_, from, to);
    if (!renamed) return failed(renamed.error());
    if (!*renamed) return failed(patch_write_errno_text(ENOENT));
    std::optional<std::string> moved;
    if (const auto written = left_.find(std::string(to)); written != left_.end()) {
      moved = written->second;
    }
    left_.insert_or_assign(std::string(from), moved);
    left_.insert_or_assign(std::string(to), std::move(moved));
    return std::nullopt;
  }

 private:
  std::optional<std::string> before_step(PatchWriteStep::Kind kind, std::string_view path) {
    // The hook plays whatever another process does to the tree up to this moment, so the link
    // check comes after it.
    ++steps_;
    if (fault_) {
      if (auto failed = fault_(PatchWriteStep{kind, path, steps_})) return failed;
    }
    return patch_write_link_refusal(root_, path);
  }

  const fs::path& root_;
  const PatchWriteFault& fault_;
  const PatchFileAccess& access_;
  // Paths already as the plan leaves them: each step there is counted as taken.
  std::set<std::string, codec::PathLess> applied_;
  std::set<std::string> seen_;
  std::map<std::string, std::optional<std::string>> left_;
  TreeUndo undo_;
  std::size_t steps_ = 0;
};

// What putting a tree back came to: the steps that failed, and the paths left as they are now
// because something other than the run changed them after it.
struct PatchWriteUndone {
  std::vector<std::string> failures;
  std::vector<std::string> left;
};

// Puts each changed path back: first the paths that held nothing are removed (on a file system
// that folds case a new spelling may be the old file itself), then the old bytes and bits are
// written back, then the created directories go while they are empty. A path is put back only
// while it holds what the run left there; one already as it was needs at most its bits.
PatchWriteUndone patch_write_undo(const fs::path& root, const TreeUndo& undo) {
  PatchWriteUndone undone;
  enum class Found : std::uint8_t { kOurs, kAsItWas, kNotOurs };
  // What the path holds now; a path that cannot be read, or is no longer the run's, is noted.
  const auto found = [&](const TreeUndo::File& file, std::string_view verb) -> Found {
    if (auto link = patch_write_link_refusal(root, file.path)) {
      undone.failures.push_back(
          fmt::format("{} {}: {}", verb, patch_tree_path_shown(root, file.path), *link));
      return Found::kNotOurs;
    }
    auto now = patch_write_read(root, file.path);
    if (!now) {
      undone.failures.push_back(std::move(now.error()));
      return Found::kNotOurs;
    }
    if (*now == file.bytes) return Found::kAsItWas;
    if (*now != file.left) {
      undone.left.push_back(patch_tree_path_shown(root, file.path));
      return Found::kNotOurs;
    }
    return Found::kOurs;
  };
  for (const TreeUndo::File& file : undo.files) {
    if (file.bytes || found(file, "remove") != Found::kOurs) continue;
    auto removed = core::remove_tree_file(root, file.path);
    if (!removed) {
      undone.failures.push_back(
          fmt::format("remove {}: {}", patch_tree_path_shown(root, file.path), removed.error()));
    }
  }
  for (const TreeUndo::File& file : undo.files) {
    if (!file.bytes) continue;
    const Found now = found(file, "write");
    if (now == Found::kNotOurs) continue;
    if (now == Found::kOurs) {
      // Owner-only until the bits the file had before the run are put back just below.
      if (auto written = core::write_tree_file(root, file.path, codec::as_bytes(*file.bytes),
                                               core::TreeFileAccess::kOwnerOnly);
          !written) {
        undone.failures.push_back(std::move(written.error()));
        continue;
      }
    }
    if (file.mode && patch_write_mode(root, file.path) != file.mode &&
        !patch_write_link_refusal(root, file.path)) {
      std::error_code ec;
      const fs::path at = root / fs::path(file.path);
      crash_point("tree: chmod", at.c_str());
      fs::permissions(at, *file.mode, fs::perm_options::replace, ec);
      if (ec) {
        undone.failures.push_back(
            fmt::format("chmod {}: {}", patch_tree_path_shown(root, file.path), ec.message()));
      }
    }
  }
  for (const std::string& dir : undo.created_dirs) {
    if (patch_write_link_refusal(root, dir)) continue;  // not the directory the run created
    std::error_code ec;
    const fs::path at = root / fs::path(dir);
    if (!fs::is_directory(fs::symlink_status(at, ec)) || !fs::is_empty(at, ec) || ec) continue;
    crash_point("tree: remove directory", at.c_str());
    fs::remove(at, ec);
  }
  return undone;
}

CliError patch_write_failed(const fs::path& root, const TreeUndo& undo, std::string cause) {
  return put_tree_back(root, undo, cli_error(std::move(cause)));
}

// Each conflict as the position will hold it, before anything is stored.
struct PatchConflict {
  std::string path;
  codec::Oid ours;
  std::optional<codec::Oid> base;
  const std::string* theirs = nullptr;
};

std::expected<void, CliError> record_patch_conflicts(Workspace& workspace,
                                                     const std::vector<PatchConflict>& conflicts) {
  std::vector<std::string> paths;
  paths.reserve(conflicts.size());
  for (const PatchConflict& conflict : conflicts) paths.push_back(conflict.path);
  auto policies = path_policy_in_tree_checked(workspace, paths);
  if (!policies) return std::unexpected(std::move(policies.error()));
  core::ConflictMap kept;
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    const PatchConflict& conflict = conflicts[i];
    const PathPolicy& policy = (*policies)[i];
    auto theirs = core::store_file_content(workspace.engine, codec::as_bytes(*conflict.theirs),
                                           policy.visibility, policy.published);
    if (!theirs) return std::unexpected(cli_error_from_codec(theirs.error()));
    kept.insert_or_assign(conflict.path,
                          core::ConflictRecord{conflict.base, conflict.ours, *theirs});
  }
  core::add_conflicts(workspace.engine, std::move(kept));
  return persist_position(workspace);
}

}  // namespace

std::expected<WrittenPlan, CliError> write_planned_rows(const fs::path& root,
                                                        std::span<const PlannedRow> rows,
                                                        std::span<const TreeFileBefore> before,
                                                        const PatchFileAccess& access,
                                                        const PatchWriteFault& fault) {
  // A row that should never reach the writer is refused before anything is written.
  for (const PlannedRow& row : rows) {
    if (std::holds_alternative<RowConflict>(row.outcome) ||
        std::holds_alternative<RowRefused>(row.outcome)) {
      return std::unexpected(
          cli_error("internal: a refused or conflicted path reached the writer"));
    }
  }
  std::map<std::string, std::optional<std::string>, codec::PathLess> held;
  std::set<std::string, codec::PathLess> applied;
  for (const TreeFileBefore& file : before) {
    held.insert_or_assign(file.path, file.bytes);
    if (file.applied) applied.insert(file.path);
  }

  PatchTreeWriter writer(root, fault, access, std::move(applied));
  std::vector<std::string> written_paths;
  for (const PlannedRow& row : rows) {
    if (patch_write_content(row.outcome) != nullptr) written_paths.push_back(row.path);
  }
  // Known before the first write, since every path the run touches must be put back.
  for (const PlannedRow& row : rows) {
    const std::string_view verb = patch_write_content(row.outcome) != nullptr ? "write" : "remove";
    if (auto refused = writer.remember(row.path, verb, held)) {
      return std::unexpected(patch_write_failed(root, writer.undo(), std::move(*refused)));
    }
    if (!row.renamed_from) continue;
    if (auto refused = writer.remember(*row.renamed_from, "remove", held)) {
      return std::unexpected(patch_write_failed(root, writer.undo(), std::move(*refused)));
    }
  }
  writer.set_created_dirs(patch_write_missing_dirs(root, written_paths));

  WrittenPlan plan;
  for (const PlannedRow& row : rows) {
    const std::string* content = patch_write_content(row.outcome);
    std::optional<std::string> failed =
        content != nullptr ? writer.write(row.path, *content) : writer.remove(row.path);
    if (failed) return std::unexpected(patch_write_failed(root, writer.undo(), std::move(*failed)));
    plan.written.push_back(row.path);
  }
  for (const PlannedRow& row : rows) {
    if (!row.renamed_from) continue;
    const std::string& from = *row.renamed_from;
    if (codec::paths_equal(from, row.path)) continue;
    std::optional<std::string> failed;
    if (check_rename_paths(root, from, row.path)) {
      // One file under two spellings: the file takes the new one.
      failed = writer.rename(from, row.path);
    } else {
      const bool rewritten = std::ranges::any_of(rows, [&](const PlannedRow& other) {
        return patch_write_content(other.outcome) != nullptr &&
               check_rename_paths(root, other.path, from);
      });
      if (rewritten) continue;
      failed = writer.remove(from);
    }
    if (failed) return std::unexpected(patch_write_failed(root, writer.undo(), std::move(*failed)));
  }
  plan.undo = writer.undo();
  return plan;
}

CliError put_tree_back(const fs::path& root, const TreeUndo& undo, CliError cause) {
  const PatchWriteUndone undone = patch_write_undo(root, undo);
  if (!undone.failures.empty()) {
    cause.message += fmt::format(
        "; putting the working tree back failed too, so it may hold part of the patch: {}",
        fmt::join(undone.failures, "; "));
  } else {
    cause.message += kTreePutBack;
  }
  if (!undone.left.empty()) {
    cause.message += fmt::format(
        ", except {}: changed by something else after this run wrote it, so it was left as it "
        "is now",
        fmt::join(undone.left, ", "));
  }
  return cause;
}

std::expected<void, CliError> record_patch_stop(Workspace& workspace,
                                                std::span<const PlannedRow> rows,
                                                std::string_view patch_file,
                                                std::uint32_t op_number) {
  std::vector<PatchConflict> conflicts;
  for (const PlannedRow& row : rows) {
    const auto* conflict = std::get_if<RowConflict>(&row.outcome);
    if (conflict == nullptr) continue;
    auto read = read_file_at_version(workspace, std::nullopt, row.path);
    if (!read || read->side.kind == DeltaSide::Kind::kAbsent) {
      return std::unexpected(
          cli_error(fmt::format("{} conflicts but this position records no content for it to "
                                "conflict with",
                                cage_control_chars(row.path))));
    }
    const codec::Oid ours = read->side.address;
    std::optional<codec::Oid> base = conflict->base;
    if (base == ours) base.reset();
    conflicts.push_back(PatchConflict{row.path, ours, base, &conflict->theirs});
  }
  if (auto recorded = record_patch_conflicts(workspace, conflicts); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return record_stop(workspace, "apply-patch", patch_file, op_number);
}

}  // namespace varn::work
