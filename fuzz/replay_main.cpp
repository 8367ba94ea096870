// varn-fuzz: every fuzz target in one program, so the test build links one executable for all.
//   varn-fuzz replay <target> <dir>...   feeds every file of the directories (missing ones are
//                                        skipped) through the target in this process
//   varn-fuzz seeds <corpus-root>        writes the encoders' seeds into <corpus-root>/<target>/
//   varn-fuzz list                       names the targets

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz/registry.hpp"
#include "fuzz/seeds.hpp"

namespace fs = std::filesystem;

namespace {

const varn::fuzz::Target* find_target(std::string_view name) {
  for (const auto& t : varn::fuzz::targets())
    if (t.name == name) return &t;
  return nullptr;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int replay(const varn::fuzz::Target& target, int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 0; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) continue;
    for (const auto& entry : fs::directory_iterator(argv[i]))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // An empty corpus replays nothing and would pass for any target name or path mistake.
  if (files.empty()) {
    std::fprintf(stderr, "varn-fuzz: no inputs for target %s\n", target.name);
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Named before it runs: a crash aborts the process and the last line names the input.
    std::fprintf(stderr, "%s\n", file.c_str());
    auto bytes = read_file(file);
    target.run(bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "varn-fuzz: %zu inputs through %s\n", files.size(), target.name);
  return 0;
}

int write_seeds(const fs::path& root) {
  for (const auto& target : varn::fuzz::targets()) {
    auto seeds = varn::fuzz::seeds_for(target.name);
    // A target whose inputs come only from files verbs write (scripts/fuzz-seeds) has none here;
    // its replay test still refuses an empty corpus.
    if (seeds.empty()) {
      std::fprintf(stderr, "varn-fuzz: no encoder seeds for target %s\n", target.name);
      continue;
    }
    fs::path dir = root / target.name;
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seed-%02zu", i);
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
      if (!out) {
        std::fprintf(stderr, "varn-fuzz: cannot write %s\n", (dir / name).c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "list" && argc == 2) {
    for (const auto& t : varn::fuzz::targets()) std::printf("%s\n", t.name);
    return 0;
  }
  if (command == "seeds" && argc == 3) return write_seeds(argv[2]);
  if (command == "replay" && argc >= 3) {
    const auto* target = find_target(argv[2]);
    if (!target) {
      std::fprintf(stderr, "varn-fuzz: no target named %s\n", argv[2]);
      return 2;
    }
    return replay(*target, argc - 3, argv + 3);
  }
  std::fprintf(stderr, "usage: varn-fuzz list | seeds <corpus-root> | replay <target> <dir>...\n");
  return 2;
}
