#include "varn-core/git_library.hpp"

#include "varn-codec/library_or_exit.hpp"
#include "varn-codec/library_table.hpp"

namespace varn::core {

namespace {

std::expected<const GitLibrary*, std::string> git_library_open_once() {
  static GitLibrary library;
  auto opened = open_git_library(VARN_LIBGIT2_SONAME);
  if (!opened) return std::unexpected(std::move(opened.error()));
  library = *opened;
  // libgit2 keeps its allocator and per-thread state behind its own initialisation.
  if (library.libgit2_init() < 0) {
    return std::unexpected(std::string("libgit2 (" VARN_LIBGIT2_SONAME ") failed to initialise"));
  }
  return &library;
}

}  // namespace

std::expected<GitLibrary, std::string> open_git_library(const char* soname) {
  auto handle = codec::open_library_now(soname, "libgit2");
  if (!handle) return std::unexpected(std::move(handle.error()));
  GitLibrary library;
  const char* missing = nullptr;
#define VARN_GIT_LIBRARY_RESOLVE(name) \
  codec::resolve_library_entry(*handle, "git_" #name, library.name, missing);
  VARN_GIT_LIBRARY_FUNCTIONS(VARN_GIT_LIBRARY_RESOLVE)
#undef VARN_GIT_LIBRARY_RESOLVE
  if (missing != nullptr) {
    return std::unexpected(codec::library_mismatch(*handle, soname, "libgit2", missing));
  }
  // The handle stays open for the process: the table points into the library.
  return library;
}

std::expected<const GitLibrary*, std::string> git_library() {
  // A function-local static makes the one opening thread-safe; a failure is kept like a success.
  static const std::expected<const GitLibrary*, std::string> library = git_library_open_once();
  return library;
}

const GitLibrary& git_library_or_exit() {
  return codec::library_or_exit(git_library());
}

}  // namespace varn::core
