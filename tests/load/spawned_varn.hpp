// One run of the varn under test as a separate process, for the load tests: standard input
// empty, the two output streams written to files the caller names and read back, and the
// child's peak resident memory as the kernel kept it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varn::test::load {

struct SpawnedRun {
  int status = -1;
  std::string out;
  std::string err;
  std::uint64_t peak_kib = 0;
};

inline std::string read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `varn args...` in `cwd` with exactly the environment `env` ("KEY=value" entries).
inline SpawnedRun spawn_varn(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             std::vector<std::string> env, const std::filesystem::path& out,
                             const std::filesystem::path& err) {
  std::vector<std::string> argv_s{VARN_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  SpawnedRun r;
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv_s.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    r.err = "spawn failed: " + std::to_string(spawned);
    return r;
  }
  int wstatus = 0;
  rusage usage{};
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  r.out = read_whole_file(out);
  r.err = read_whole_file(err);
  return r;
}

}  // namespace varn::test::load
