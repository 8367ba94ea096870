/*
 * Wraps the dynamic loader: opens a library, looks up names in it, and closes it with an
 * explanation when one is absent.
 */
#include "varn-codec/library_table.hpp"

#include <dlfcn.h>

namespace varn::codec {

std::expected<void*, std::string> open_library_now(const char* soname, std::string_view label) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  // Reading the message also clears it, so it is fetched once and kept for the null test below.
  const char* reason = dlerror();
  return std::unexpected("cannot open " + std::string(label) + " (" + std::string(soname) +
                         "): " + (reason != nullptr ? reason : "no reason given"));
}

void* library_symbol(void* handle, const char* name) {
  return dlsym(handle, name);
}

std::string library_mismatch(void* handle, const char* soname, std::string_view label,
                             const char* missing) {
  dlclose(handle);
  return std::string(soname) + " is not the " + std::string(label) +
         " this build was made for: it has no " + missing;
}

}  // namespace varn::codec
