#include "varn-cli/workspace/tree_staging_sweep.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "varn-cli/workspace/walk.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"

namespace varn::cli {

namespace {

std::string_view staging_sweep_last_name(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Offers only names of the staging shape that no change records, in every directory the walk
// enters: a staging file may sit beside any file the writer wrote, ignored ones included.
class StagingSweepFilter : public WalkFilter {
 public:
  explicit StagingSweepFilter(std::set<std::string, std::less<>> recorded)
      : recorded_(std::move(recorded)) {}
  bool descend(std::string_view) const override { return true; }
  bool keep_file(std::string_view relative) const override {
    return core::is_tree_staging_name(staging_sweep_last_name(relative)) &&
           !recorded_.contains(relative);
  }

 private:
  std::set<std::string, std::less<>> recorded_;
};

}  // namespace

std::expected<core::SweepResult, std::string> sweep_tree_staging_files(const Workspace& workspace,
                                                                       bool dry_run) {
  // A file of that name some change records came from a peer's change, not from a killed writer.
  std::set<std::string, std::less<>> recorded;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    for (const auto& [path, entry] : node->manifest.entries()) recorded.insert(path);
  }
  auto walked = walk_working_files(workspace.root, StagingSweepFilter(std::move(recorded)));
  if (!walked) return std::unexpected(std::move(walked.error()));
  core::SweepResult result;
  for (const WalkedFile& file : walked->files) {
    if (!core::tree_staging_owner_gone(staging_sweep_last_name(file.relative))) continue;
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!dry_run) {
      crash_point("sweep: remove tree staging file", file.path.c_str());
      auto removed = core::remove_listed_file(workspace.root, file.relative);
      if (!removed)
        return std::unexpected(fmt::format("remove {}: {}", file.path, removed.error()));
      if (*removed != core::TreeRemoval::kRemoved) continue;
    }
    ++result.count;
    result.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return result;
}

}  // namespace varn::cli
