#include "varn-work/position/tree_staging_sweep.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/walk.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::string_view staging_sweep_last_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Offers only names of the staging shape, in every directory the walk enters: a staging file may
// sit beside any file the writer wrote, ignored ones included.
class StagingSweepFilter : public WalkFilter {
 public:
  bool descend(std::string_view) const override { return true; }
  bool keep_file(std::string_view relative) const override {
    return core::is_tree_staging_path(relative);
  }
};

// The recorded path a tree writer was writing when it left this staging file, if any version
// holds one: the target beside it, or, for the fallback name, a recorded name in the same
// directory too long for its own staging form. Only such a file is a killed writer's for sure;
// one whose target no version holds may be the user's own file that merely has the shape.
std::optional<std::string> staging_sweep_recorded_target(
    const std::vector<const core::ChangeNode*>& nodes, std::string_view relative) {
  const std::string_view last = staging_sweep_last_name(relative);
  const auto parsed = core::parse_tree_staging_name(last);
  if (!parsed) return std::nullopt;
  const std::string_view dir = relative.substr(0, relative.size() - last.size());
  const std::string target = std::string(dir) + std::string(parsed->target);
  for (const core::ChangeNode* node : nodes) {
    if (node->manifest.entries().contains(target)) return target;
  }
  if (parsed->target != core::kTreeStagingFallback) return std::nullopt;
  // The writer took the fallback whatever its counter was only when even a one-digit counter
  // would not have fitted.
  for (const core::ChangeNode* node : nodes) {
    for (const auto& [path, entry] : node->manifest.entries()) {
      if (!path.starts_with(dir)) continue;
      const std::string_view name = std::string_view(path).substr(dir.size());
      if (name.find('/') != std::string_view::npos) continue;
      if (core::tree_staging_name_size(name.size(), parsed->pid.size(), 1) >
          core::kTreeStagingNameMax) {
        return path;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<core::SweepResult, std::string> sweep_tree_staging_files(const Workspace& workspace,
                                                                       bool dry_run) {
  auto walked = walk_working_files(workspace.root, StagingSweepFilter());
  if (!walked) return std::unexpected(std::move(walked.error()));
  // By the day rule of the store's own staging files: a writer in another process namespace, or
  // on another machine sharing the disk, is not seen to run, and may still be writing.
  const std::uint64_t now = core::now_secs();
  struct Candidate {
    const WalkedFile* file;
    std::uint64_t bytes;
  };
  std::vector<Candidate> candidates;
  for (const WalkedFile& file : walked->files) {
    if (!core::tree_staging_owner_gone(staging_sweep_last_name(file.relative))) continue;
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = static_cast<std::uint64_t>(std::max<std::int64_t>(st.st_mtim.tv_sec, 0));
    if (written > now || now - written < core::kInterruptedWriteAge) continue;
    candidates.push_back({&file, static_cast<std::uint64_t>(st.st_size)});
  }
  if (candidates.empty()) return core::SweepResult{};
  const std::vector<const core::ChangeNode*>& nodes = workspace.engine.graph_topo_order();
  core::SweepResult result;
  for (const Candidate& c : candidates) {
    // A file of that name some change records came from a peer's change, not from a killed writer.
    const bool recorded = std::ranges::any_of(nodes, [&](const core::ChangeNode* node) {
      return node->manifest.entries().contains(c.file->relative);
    });
    if (recorded) continue;
    const std::optional<std::string> target =
        staging_sweep_recorded_target(nodes, c.file->relative);
    if (!target) continue;
    if (!dry_run) {
      crash_point("sweep: remove tree staging file", c.file->path.c_str());
      auto removed = core::remove_listed_file(workspace.root, c.file->relative);
      if (!removed) {
        return std::unexpected(fmt::format(
            "remove {}: {}", cage_control_chars(display_path(c.file->path)), removed.error()));
      }
      if (*removed != core::TreeRemoval::kRemoved) continue;
    }
    // The report gives only totals; the user learns here which of their files went, and why.
    write_stderr_line(
        fmt::format("{} {} (an interrupted write of {})", dry_run ? "would sweep" : "swept",
                    cage_control_chars(c.file->relative), cage_control_chars(*target)));
    ++result.count;
    result.bytes += c.bytes;
  }
  return result;
}

}  // namespace varn::work
