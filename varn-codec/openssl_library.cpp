#include "varn-codec/openssl_library.hpp"

#include <dlfcn.h>

#include <bit>

#include "varn-codec/library_or_exit.hpp"

namespace varn::codec {

namespace {

std::expected<const OpensslLibrary*, std::string> openssl_library_open_once() {
  static OpensslLibrary library;
  auto opened = open_openssl_library(VARN_LIBCRYPTO_SONAME);
  if (!opened) return std::unexpected(std::move(opened.error()));
  library = *opened;
  return &library;
}

}  // namespace

std::expected<OpensslLibrary, std::string> open_openssl_library(const char* soname) {
  // Every reference of the library is bound now, so an installation whose dependencies lack a
  // symbol fails here and not in the middle of a seal.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected("cannot open libcrypto (" + std::string(soname) +
                           "): " + (reason != nullptr ? reason : "no reason given"));
  }
  OpensslLibrary library;
  const char* missing = nullptr;
#define VARN_OPENSSL_RESOLVE(name)                                  \
  if (missing == nullptr) {                                         \
    void* symbol = dlsym(handle, #name);                            \
    if (symbol == nullptr)                                          \
      missing = #name;                                              \
    else                                                            \
      library.name = std::bit_cast<decltype(library.name)>(symbol); \
  }
  VARN_OPENSSL_FUNCTIONS(VARN_OPENSSL_RESOLVE)
#undef VARN_OPENSSL_RESOLVE
  if (missing != nullptr) {
    dlclose(handle);
    return std::unexpected(std::string(soname) +
                           " is not the libcrypto this build was made for: it has no " + missing);
  }
  // The handle stays open for the process: the table points into the library.
  return library;
}

std::expected<const OpensslLibrary*, std::string> openssl_library() {
  // A function-local static makes the one opening thread-safe; a failure is kept like a success.
  static const std::expected<const OpensslLibrary*, std::string> library =
      openssl_library_open_once();
  return library;
}

const OpensslLibrary& openssl_library_or_exit() {
  return library_or_exit(openssl_library());
}

}  // namespace varn::codec
