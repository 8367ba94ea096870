#pragma once
// libcurl, opened by the first network call instead of at every start: only the verbs that talk
// to a host need it, and a program linked to it would load it (and its TLS stack) for
// `--version`, `status` and `log` too.
//
// The types and declarations are the installed header's own: each entry of the table takes its
// type from the header's declaration of the function, so a signature that differs in the
// installed version fails to compile here rather than being called wrongly, and nothing calls the
// library except through the table (a direct call would not link).

// The header's type-checking wrappers are macros named like the functions, which would rewrite
// every call through the table; the table's types are the checked declarations already.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <expected>
#include <string>

namespace varn::net {

// The functions of libcurl that varn calls, by their own names: the one list both the table's
// entries and their resolution are made from.
#define VARN_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_setopt)          \
  X(curl_easy_getinfo)         \
  X(curl_easy_strerror)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_share_cleanup)        \
  X(curl_multi_init)           \
  X(curl_multi_cleanup)        \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_poll)           \
  X(curl_multi_info_read)      \
  X(curl_multi_strerror)

struct CurlLibrary {
#define VARN_CURL_ENTRY(name) decltype(&::name) name = nullptr;
  VARN_CURL_FUNCTIONS(VARN_CURL_ENTRY)
#undef VARN_CURL_ENTRY
};

// libcurl opened, resolved and globally initialised once for the process, by the first caller
// (thread-safe), and never closed. The error names the library and says why it could not be
// opened; every later call returns the same.
std::expected<const CurlLibrary*, std::string> curl_library();

// Opens the library by the given file name and resolves every entry; the error names the file
// and the first entry that is missing.
std::expected<CurlLibrary, std::string> open_curl_library(const char* soname);

}  // namespace varn::net
