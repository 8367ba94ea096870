#include "varn-core/git_library.hpp"

#include <dlfcn.h>

#include <bit>

#include "varn-codec/library_or_exit.hpp"

namespace varn::core {

namespace {

// The last loader error, or a fallback when the loader kept none.
std::string git_library_loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("no reason given");
}

// Resolves one entry; false (with the error set) when the library does not export it.
template <typename Function>
bool git_library_resolve(void* handle, const char* soname, const char* name, Function& entry,
                         std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(soname) + " is not the libgit2 this build was made for: it has no " + name;
    return false;
  }
  entry = std::bit_cast<Function>(symbol);
  return true;
}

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
  // Every reference of the library is bound now, so an installation whose dependencies lack a
  // symbol fails here and not in the middle of a merge.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected("cannot open libgit2 (" + std::string(soname) +
                           "): " + git_library_loader_error());
  }
  GitLibrary library;
  std::string error;
#define VARN_GIT_LIBRARY_RESOLVE(name) \
  &&git_library_resolve(handle, soname, "git_" #name, library.name, error)
  const bool resolved = true VARN_GIT_LIBRARY_FUNCTIONS(VARN_GIT_LIBRARY_RESOLVE);
#undef VARN_GIT_LIBRARY_RESOLVE
  if (!resolved) {
    dlclose(handle);
    return std::unexpected(std::move(error));
  }
  // The handle stays open for the process: the table points into the library.
  return library;
}

std::expected<const GitLibrary*, std::string> git_library() {
  // A function-local static makes the one opening thread-safe; a failure is kept like a success.
  static const std::expected<const GitLibrary*, std::string> library = git_library_open_once();
  return library;
}

const GitLibrary& git_library_or_exit() { return codec::library_or_exit(git_library()); }

}  // namespace varn::core
