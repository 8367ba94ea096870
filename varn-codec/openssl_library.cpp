#include "varn-codec/openssl_library.hpp"

#include "varn-codec/library_table.hpp"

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
  auto handle = codec::open_library_now(soname, "libcrypto");
  if (!handle) return std::unexpected(std::move(handle.error()));
  OpensslLibrary library;
  const char* missing = nullptr;
#define VARN_OPENSSL_RESOLVE(name) \
  codec::resolve_library_entry(*handle, #name, library.name, missing);
  VARN_OPENSSL_FUNCTIONS(VARN_OPENSSL_RESOLVE)
#undef VARN_OPENSSL_RESOLVE
  if (missing != nullptr) {
    return std::unexpected(codec::library_mismatch(*handle, soname, "libcrypto", missing));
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
