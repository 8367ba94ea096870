#pragma once
// One run of `varn apply-patch <file>`: read and parse the patch, refuse what cannot be carried,
// plan every stanza, then report (`--check`), refuse the whole run, stop on conflicts with the
// tree untouched, or write every path, record the working change and name the tier each path
// landed with.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/patch/patch_model.hpp"
#include "varn-cli/workspace/version_trees.hpp"

namespace varn::cli {

struct Workspace;

// One apply-patch at a time in a working tree: held from before the run reads the position until
// it has recorded what it wrote, or put the tree back. Two runs at once would each plan against
// the tree as found, and the one that failed would put its files back over the other's.
class PatchRunLock {
 public:
  // Takes the lock of the working tree around the current directory, refusing at once (never
  // waiting) when another run holds it. Holds nothing where no repository is found; opening the
  // repository then says what is wrong.
  static std::expected<PatchRunLock, CliError> take_here();
  // The same for a working tree's `.varn` directory.
  static std::expected<PatchRunLock, CliError> take(const std::filesystem::path& varn_dir);

  PatchRunLock(PatchRunLock&& other) noexcept;
  PatchRunLock& operator=(PatchRunLock&&) = delete;
  PatchRunLock(const PatchRunLock&) = delete;
  PatchRunLock& operator=(const PatchRunLock&) = delete;
  ~PatchRunLock();

 private:
  explicit PatchRunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// `file` is the argument as typed, read relative to the current directory.
std::expected<std::string, CliError> apply_patch_run(Workspace& workspace, std::string_view file,
                                                     bool check);

std::string render_check_report(std::string_view file, const PatchRecord& patch,
                                std::span<const PlannedRow> rows);

// `tiers` is the lookup of the recorded version, or its failure text.
std::string render_applied_report(std::string_view file, const PatchRecord& patch,
                                  std::span<const PlannedRow> rows,
                                  const std::expected<std::vector<TierRecord>, std::string>& tiers,
                                  std::size_t handled, std::string_view recorded_hex8);

std::string render_stopped_report(std::string_view file, std::span<const PlannedRow> rows);

}  // namespace varn::cli
