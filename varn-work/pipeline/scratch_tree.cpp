#include "varn-work/pipeline/scratch_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "varn-codec/repo_path.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/scratch_dirs.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPipelineScratchRoot = "pipeline-scratch";
// The prefix, then the process id and the sequence number in decimal, split by "-".
constexpr ScratchNaming kPipelineScratchNaming{.prefix = "varn-pipeline-", .fields = 2};

constexpr int kScratchRemoveAttempts = 10;
constexpr auto kScratchRemovePause = std::chrono::milliseconds(50);

// Trees made in one process never share a name.
std::atomic<std::uint64_t> pipeline_scratch_counter{0};

// The path as it is written inside the tree: its plain names joined by "/", a "." inside it
// dropped; none for a path with a root, a "." at its start, or a ".." anywhere, which would
// leave the tree, or that no repository path can be.
std::optional<std::string> scratch_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string kept;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name == "..") return std::nullopt;
    if (name == ".") {
      if (first) return std::nullopt;
    } else {
      if (!kept.empty()) kept += '/';
      kept += name;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!codec::validate_repo_path(kept)) return std::nullopt;
  return kept;
}

std::string scratch_os_text(const std::error_code& error) {
  return error.message();
}

// Writes the bytes to a file made at the path, never through a link.
std::error_code write_scratch_file(const fs::path& path, const codec::Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  const auto written = core::write_all(fd, bytes);
  const int closed = ::close(fd);
  const int close_error = errno;
  if (!written) return written.error();
  if (closed != 0) return {close_error, std::generic_category()};
  return {};
}

}  // namespace

ScratchTree::ScratchTree(ScratchTree&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), withheld_(other.withheld_) {}

ScratchTree::~ScratchTree() {
  if (!dir_.empty()) remove_scratch_tree(dir_);
}

fs::path pipeline_scratch_root(const fs::path& store_dir) {
  return store_dir / kPipelineScratchRoot;
}

fs::path system_scratch_parent() {
  const char* value = std::getenv("TMPDIR");
  fs::path dir;
  if (value != nullptr && *value != '\0') {
    dir = value;
  } else {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) dir.clear();
  }
  // Plaintext goes there: a relative directory would put it where the command ran (and steps run
  // inside the tree), and an unusable setting must not end the program.
  if (dir.empty() || dir.is_relative()) return fs::path("/tmp");
  return dir;
}

std::expected<ScratchTree, CliError> write_scratch_tree(const VersionTree& tree,
                                                        const fs::path& parent) {
  // Every path is checked before the directory exists, so a refused tree leaves nothing.
  std::vector<std::string> relative;
  relative.reserve(tree.rows.size());
  for (const auto& [path, bytes] : tree.rows) {
    auto kept = scratch_relative_path(path);
    if (!kept) {
      return std::unexpected(cli_error(
          fmt::format("scratch tree: {} leaves the scratch tree, so no file of this version is "
                      "written",
                      cage_control_chars(path)),
          "error"));
    }
    relative.push_back(std::move(*kept));
  }

  const std::string pid = std::to_string(::getpid());
  auto made = create_scratch_leaf(parent, [&] {
    return fmt::format("{}{}-{}", kPipelineScratchNaming.prefix, pid,
                       pipeline_scratch_counter.fetch_add(1));
  });
  if (!made) {
    return std::unexpected(
        cli_error(fmt::format("could not create the scratch tree {}: {}",
                              display_path(made.error().path), scratch_os_text(made.error().error)),
                  "error"));
  }
  ScratchTree scratch(std::move(*made), tree.unreadable);

  // Each directory is made once, however many files it holds.
  std::set<std::string, std::less<>> made_dirs;
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const fs::path full = scratch.dir() / relative[i];
    std::error_code error;
    const std::size_t slash = relative[i].rfind('/');
    if (slash != std::string::npos) {
      const std::string_view dir = std::string_view(relative[i]).substr(0, slash);
      if (!made_dirs.contains(dir)) {
        fs::create_directories(full.parent_path(), error);
        if (!error) made_dirs.emplace(dir);
      }
    }
    if (!error) error = write_scratch_file(full, tree.rows[i].second);
    if (error) {
      return std::unexpected(
          cli_error(fmt::format("scratch tree: {}: {}", display_path(full), scratch_os_text(error)),
                    "error"));
    }
  }
  return scratch;
}

void remove_scratch_tree(const fs::path& dir) {
  std::error_code failed;
  for (int attempt = 1; attempt <= kScratchRemoveAttempts; ++attempt) {
    failed = remove_scratch_dir(dir);
    if (!failed || failed == std::errc::no_such_file_or_directory) return;
    if (attempt < kScratchRemoveAttempts) std::this_thread::sleep_for(kScratchRemovePause);
  }
  write_stderr_line(fmt::format(
      "warning: the scratch tree at {} could not be removed ({}) — it holds plaintext of the "
      "version it was built from; remove it by hand",
      display_path(dir), scratch_os_text(failed)));
}

std::expected<ScratchTree, CliError> scratch_tree_for_version(Workspace& workspace,
                                                              const codec::Oid& version) {
  auto tree = read_tree_at_version(workspace, version);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::error_code absolute_error;
  fs::path root = fs::absolute(pipeline_scratch_root(workspace.store_dir), absolute_error);
  if (absolute_error) root = pipeline_scratch_root(workspace.store_dir);
  // What runs killed outright left goes first; a failure here is no reason to refuse this run,
  // and `varn gc` reports it.
  (void)sweep_pipeline_scratch(workspace.store_dir, false);
  if (const std::error_code made =
          core::make_private_directory(root, core::ExistingDirectory::kTake);
      made) {
    return std::unexpected(cli_error(
        fmt::format("could not create the scratch tree {}: {}", display_path(root), made.message()),
        "error"));
  }
  return write_scratch_tree(*tree, root);
}

std::expected<core::SweepResult, std::string> sweep_ended_runner_scratch(const fs::path& parent) {
  return sweep_ended_scratch(parent, kPipelineScratchNaming, false);
}

std::expected<core::SweepResult, std::string> sweep_pipeline_scratch(const fs::path& store_dir,
                                                                     bool dry_run) {
  return sweep_ended_scratch(pipeline_scratch_root(store_dir), kPipelineScratchNaming, dry_run);
}

}  // namespace varn::work
