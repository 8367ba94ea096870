#pragma once
// Two empty repositories side by side for a race against git: a varn one under its own home (so
// no user configuration or cache leaks in) and a git one, with the command prefixes that run in
// each.

#include <filesystem>
#include <string>

#include "bench/git_race.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::bench {

struct PairedRepos {
  core::testing::TempDir dir;
  std::filesystem::path varn_repo = dir / "varn";
  std::filesystem::path git_repo = dir / "git";
  std::string varn_env;
  std::string git = "git -c user.name=bench -c user.email=bench@example.com -c gc.auto=0";

  PairedRepos() {
    std::filesystem::create_directories(dir / "home");
    varn_env = "HOME=" + shell_quoted(dir / "home") +
               " XDG_CONFIG_HOME=" + shell_quoted(dir / "home") +
               " XDG_CACHE_HOME=" + shell_quoted(dir / "home") + " ";
    std::filesystem::create_directories(varn_repo);
    run_or_abort("git init -q --initial-branch=main " + shell_quoted(git_repo));
    run_or_abort(varn_command("init --identity bench") + " > /dev/null 2>&1");
  }

  // `varn args` run in the varn repository, output left to the caller.
  std::string varn_command(const std::string& args) const {
    return "cd " + shell_quoted(varn_repo) + " && " + varn_env + VARN_BINARY + " " + args;
  }

  // Records the files written into both trees: a varn change and a git commit, each "base".
  void record_base() const {
    run_or_abort(varn_command("new -m base") + " > /dev/null 2>&1");
    run_or_abort("cd " + shell_quoted(git_repo) + " && " + git + " add -A && " + git +
                 " commit -q -m base");
  }
};

}  // namespace varn::bench
