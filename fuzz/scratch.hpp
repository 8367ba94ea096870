#pragma once
// The one scratch directory of a fuzz process, for decoders that only read a path: the targets
// write the input there as the file the decoder reads.
//
// Under an AFL++ tool each input runs in a child forked by the fork server, and the driver ends
// the child with _exit (no destructors, no exit handlers): a directory made per child would be
// left behind per input. There every child of one fork server works in one directory named after
// that server, made by the first child and reused by the next, each target emptying or replacing
// what it writes; scripts/fuzz gives each run a TMPDIR of its own and removes it afterwards.
// Anywhere else (the replay program, a crash reproduced by hand) the directory is made fresh and
// removed when the process exits.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varn::fuzz {

// Set by the AFL++ driver before the input is read, when a fork server runs this process.
inline bool forked_inputs = false;

inline const std::filesystem::path& scratch_root() {
  // Never destroyed: the exit handler below still needs it after static destructors ran.
  static const std::filesystem::path* root = [] {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    if (forked_inputs) {
      auto* shared = new std::filesystem::path(temp / ("varn-fuzz-" + std::to_string(::getppid())));
      std::error_code ec;
      std::filesystem::create_directories(*shared, ec);
      if (ec) {
        std::fprintf(stderr, "varn-fuzz: cannot make %s: %s\n", shared->c_str(),
                     ec.message().c_str());
        std::abort();
      }
      return shared;
    }
    std::string pattern = (temp / "varn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("varn-fuzz: mkdtemp");
      std::abort();
    }
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return made;
  }();
  return *root;
}

}  // namespace varn::fuzz
