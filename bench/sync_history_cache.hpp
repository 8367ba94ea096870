#pragma once
// log_bench's history (bench/log_history.hpp), varn's and git's, kept on disk between runs of
// sync_bench keyed by its size: `<root>/<changes>-changes-<files>-files/` holds the varn
// repository (`varn-src`), the git one (`git-src`) and what the generation measured (`made`,
// written last, so a generation cut short is made again). Every history under one root is
// recorded under the root's own configuration home (`<root>/home`: the identity `bench` that
// signed them, and the git settings the runs use), which a run copies before it starts. The root
// is VARN_SYNC_BENCH_CACHE, else /tmp/varn-sync-bench-cache; removing it makes every history
// again.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"

namespace varn::bench {

struct CachedHistory {
  std::filesystem::path dir;
  bool reused = false;
  double varn_generate_s = 0;
  double git_generate_s = 0;
  std::uint64_t pack_bytes = 0;
  std::uint64_t graph_bytes = 0;

  std::filesystem::path varn_src() const { return dir / "varn-src"; }
  std::filesystem::path git_src() const { return dir / "git-src"; }
};

class HistoryCache {
 public:
  static std::filesystem::path root_from_env() {
    const char* given = std::getenv("VARN_SYNC_BENCH_CACHE");
    return given != nullptr && *given != '\0' ? std::filesystem::path(given)
                                              : std::filesystem::path("/tmp/varn-sync-bench-cache");
  }

  explicit HistoryCache(std::filesystem::path root) : root_(std::filesystem::absolute(root)) {
    std::filesystem::create_directories(home());
    // Bare repositories made under this home name `main` as their head, so clones check it out
    // and pull it.
    std::ofstream(home() / ".gitconfig")
        << "[init]\n\tdefaultBranch = main\n[user]\n\tname = bench\n\temail = bench@example.com\n";
  }

  std::filesystem::path home() const { return root_ / "home"; }

  // The history of `changes` changes over `files` files, found in the cache or recorded into it
  // (under the cache's home, which this process takes as its own while it records).
  CachedHistory history(int changes, int files,
                        const std::function<void(const std::string&)>& progress) {
    namespace fs = std::filesystem;
    CachedHistory history;
    history.dir = root_ / fmt::format("{}-changes-{}-files", changes, files);
    if (read_made(history)) {
      history.reused = true;
      return history;
    }
    progress(fmt::format("{} changes of {} files: generating into {}", changes, files,
                         history.dir.string()));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, home().c_str(), 1);
    }
    const fs::path partial = history.dir.string() + ".partial";
    fs::remove_all(partial);
    fs::remove_all(history.dir);
    fs::create_directories(partial / "varn-src");
    const LogHistoryShape shape{.changes = changes, .files = files, .check = false};
    history.varn_generate_s = seconds_of([&] {
      const fs::path graph = record_log_history(partial / "varn-src", shape);
      std::error_code error;
      history.graph_bytes = fs::file_size(graph, error);
    });
    const std::string git = "git -c gc.auto=0 -C " + shell_quoted(partial / "git-src");
    history.git_generate_s = seconds_of([&] {
      const fs::path stream = partial / "history.fi";
      write_log_history_stream(stream, shape);
      git_fast_import(git, partial / "git-src", stream);
      run_or_abort(git + " repack -adq");
      fs::remove(stream);
    });
    for (const auto& entry :
         fs::directory_iterator(partial / "git-src" / ".git" / "objects" / "pack")) {
      if (entry.path().extension() == ".pack") history.pack_bytes += entry.file_size();
    }
    std::ofstream(partial / "made")
        << "varn_generate_s " << history.varn_generate_s << "\ngit_generate_s "
        << history.git_generate_s << "\npack_bytes " << history.pack_bytes << "\ngraph_bytes "
        << history.graph_bytes << "\n";
    fs::rename(partial, history.dir);
    progress(fmt::format(
        "{} changes of {} files generated: varn {:.0f} s (graph file {:.1f} MB), git {:.1f} s "
        "(pack {:.1f} MB)",
        changes, files, history.varn_generate_s, static_cast<double>(history.graph_bytes) / 1e6,
        history.git_generate_s, static_cast<double>(history.pack_bytes) / 1e6));
    return history;
  }

 private:
  static bool read_made(CachedHistory& history) {
    std::ifstream in(history.dir / "made");
    if (!in) return false;
    std::map<std::string, double> figures;
    std::string key;
    double value = 0;
    while (in >> key >> value) figures[key] = value;
    history.varn_generate_s = figures["varn_generate_s"];
    history.git_generate_s = figures["git_generate_s"];
    history.pack_bytes = static_cast<std::uint64_t>(figures["pack_bytes"]);
    history.graph_bytes = static_cast<std::uint64_t>(figures["graph_bytes"]);
    return true;
  }

  std::filesystem::path root_;
};

}  // namespace varn::bench
