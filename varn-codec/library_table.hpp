#pragma once
// The one way varn opens a library at its first use and fills the table of its functions it
// calls through (libcrypto, libcurl): opened with every reference bound at once, so an
// installation whose dependencies lack a symbol fails at the opening and not in the middle of a
// call, and kept open for the process, since the table points into it.

#include <bit>
#include <expected>
#include <string>
#include <string_view>

namespace varn::codec {

// The library's handle, or "cannot open {label} ({soname}): {reason}".
std::expected<void*, std::string> open_library_now(const char* soname, std::string_view label);

// The address the library gives the name, or null.
void* library_symbol(void* handle, const char* name);

// Fills one entry of a table unless an earlier one was missing; a missing one is named.
template <class Function>
void resolve_library_entry(void* handle, const char* name, Function& entry, const char*& missing) {
  if (missing != nullptr) return;
  if (void* symbol = library_symbol(handle, name)) {
    entry = std::bit_cast<Function>(symbol);
  } else {
    missing = name;
  }
}

// Closes a library whose table could not be filled and says why: "{soname} is not the {label}
// this build was made for: it has no {missing}".
std::string library_mismatch(void* handle, const char* soname, std::string_view label,
                             const char* missing);

}  // namespace varn::codec
