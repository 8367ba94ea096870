#include "varn-net/curl_library.hpp"

#include "varn-codec/library_table.hpp"

namespace varn::net {

namespace {

// The name the runtime package installs; the development symlink is not there on a machine
// that only runs varn.
constexpr const char* kLibcurlSoname = "libcurl.so.4";

std::expected<const CurlLibrary*, std::string> curl_library_open_once() {
  static CurlLibrary library;
  auto opened = open_curl_library(kLibcurlSoname);
  if (!opened) return std::unexpected(std::move(opened.error()));
  library = *opened;
  // Not thread-safe by itself: it runs here, once, under the static's initialisation.
  const CURLcode init = library.curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK)
    return std::unexpected(std::string("cannot initialise libcurl (") + kLibcurlSoname +
                           "): " + library.curl_easy_strerror(init));
  return &library;
}

}  // namespace

std::expected<CurlLibrary, std::string> open_curl_library(const char* soname) {
  auto handle = codec::open_library_now(soname, "libcurl");
  if (!handle) return std::unexpected(std::move(handle.error()));
  CurlLibrary library;
  const char* missing = nullptr;
#define VARN_CURL_RESOLVE(name) codec::resolve_library_entry(*handle, #name, library.name, missing);
  VARN_CURL_FUNCTIONS(VARN_CURL_RESOLVE)
#undef VARN_CURL_RESOLVE
  if (missing != nullptr) {
    return std::unexpected(codec::library_mismatch(*handle, soname, "libcurl", missing));
  }
  // The handle stays open for the process: the table points into the library.
  return library;
}

std::expected<const CurlLibrary*, std::string> curl_library() {
  // A function-local static makes the one opening thread-safe; a failure is kept like a success.
  static const std::expected<const CurlLibrary*, std::string> library = curl_library_open_once();
  return library;
}

}  // namespace varn::net
