#include "varn-cli/workspace/tree_staging_sweep.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/render/text_cage.hpp"
#include "varn-cli/repo_discovery.hpp"
#include "varn-cli/workspace/walk.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::cli {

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
    return core::is_tree_staging_name(staging_sweep_last_name(relative));
  }
};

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
  // A file of that name some change records came from a peer's change, not from a killed writer.
  std::set<std::string_view> recorded;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    const auto& entries = node->manifest.entries();
    for (const Candidate& c : candidates) {
      if (entries.contains(c.file->relative)) recorded.insert(c.file->relative);
    }
  }
  core::SweepResult result;
  for (const Candidate& c : candidates) {
    if (recorded.contains(c.file->relative)) continue;
    if (!dry_run) {
      crash_point("sweep: remove tree staging file", c.file->path.c_str());
      auto removed = core::remove_listed_file(workspace.root, c.file->relative);
      if (!removed) {
        return std::unexpected(fmt::format(
            "remove {}: {}", cage_control_chars(display_path(c.file->path)), removed.error()));
      }
      if (*removed != core::TreeRemoval::kRemoved) continue;
    }
    ++result.count;
    result.bytes += c.bytes;
  }
  return result;
}

}  // namespace varn::cli
