#include "varn-core/git_handles.hpp"

#include <fmt/format.h>

namespace varn::core {

std::string git_error_text(const GitLibrary& git, int code) {
  const git_error* last = git.error_last();
  if (last != nullptr && last->message != nullptr && *last->message != '\0') {
    std::string text = last->message;
    // libgit2 ends some messages with a line feed; a message is one line inside ours.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return fmt::format("libgit2 error {}", code);
}

std::string git_oid_text(const GitLibrary& git, const git_oid& id) {
  std::string text(GIT_OID_HEXSZ, '0');
  git.oid_fmt(text.data(), &id);
  return text;
}

}  // namespace varn::core
