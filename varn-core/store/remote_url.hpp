#pragma once
// The one canonical form in which every record keyed by a remote stores and compares its URL.

#include <string>
#include <string_view>

namespace varn::core {

// Surrounding white space and trailing '/' removed; the scheme and the host (everything between
// "://" and the next '/') lower-cased in ASCII; the rest unchanged. Text without "://" is
// lower-cased whole.
std::string canonical_remote_url(std::string_view url);

}  // namespace varn::core
