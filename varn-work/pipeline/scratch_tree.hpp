#pragma once
// The scratch tree a pipeline step or a runner job judges a recorded version in: the version's
// readable files written into a fresh owner-only directory of their own, all or nothing, never a
// path outside it, and removed when the work ends, with a loud warning when it cannot be. What is
// written is plaintext of sealed content, so inside a repository the tree lives under the store
// (`.varn/pipeline-scratch/`), where the next run and `varn gc` take away what a run killed
// outright left; only the runner, which has no repository, uses the temporary directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/sweep.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/version_trees.hpp"

namespace varn::work {

struct Workspace;

// What is written: the readable files of a version, and how many paths were withheld.
using VersionTree = TreeRead;

// A written tree. Its holder owns the directory, which goes when the value goes.
class ScratchTree {
 public:
  ScratchTree(std::filesystem::path dir, std::uint64_t withheld)
      : dir_(std::move(dir)), withheld_(withheld) {}
  ScratchTree(ScratchTree&& other) noexcept;
  ScratchTree& operator=(ScratchTree&&) = delete;
  ScratchTree(const ScratchTree&) = delete;
  ~ScratchTree();
  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t withheld() const { return withheld_; }

 private:
  std::filesystem::path dir_;
  std::uint64_t withheld_ = 0;
};

// The directory under a store that holds the scratch trees of `pipeline run --version`.
std::filesystem::path pipeline_scratch_root(const std::filesystem::path& store_dir);

// `TMPDIR` when set, else the system's temporary directory, and "/tmp" when that is relative or
// cannot be told: where the runner's trees and the tutorial's sandbox go.
std::filesystem::path system_scratch_parent();

// The runner's trees under `parent` whose run has ended (killed outright), removed.
std::expected<core::SweepResult, std::string> sweep_ended_runner_scratch(
    const std::filesystem::path& parent);

// Writes the tree into a new directory "varn-pipeline-{pid}-{n}" made inside `parent` (which
// must exist): only the leaf is created, mode 0700, never through a link, the next sequence
// number taken while a name is already there. Every path is checked before a file is written; a
// path that would leave the tree refuses the whole tree and leaves no directory.
std::expected<ScratchTree, CliError> write_scratch_tree(const VersionTree& tree,
                                                        const std::filesystem::path& parent);

// Removes the directory and everything below it, trying up to ten times; a directory already
// gone counts as removed. Never fails: when the last try fails it warns on standard error.
void remove_scratch_tree(const std::filesystem::path& dir);

// The version's readable tree, written under the store's scratch root after the trees of runs
// that have ended are swept away.
std::expected<ScratchTree, CliError> scratch_tree_for_version(Workspace& workspace,
                                                              const codec::Oid& version);

// The scratch trees under the store whose run has ended: counted and, unless dry run, removed.
std::expected<core::SweepResult, std::string> sweep_pipeline_scratch(
    const std::filesystem::path& store_dir, bool dry_run);

}  // namespace varn::work
