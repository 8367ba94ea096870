#include "varn-core/store/remote_url.hpp"

#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

namespace {

void ascii_lower(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

}  // namespace

std::string canonical_remote_url(std::string_view url) {
  // Until neither changes anything: a "/" dropped can bare white space before it, and the form
  // must be its own canonical form, since stored forms are canonicalised again when read.
  std::string_view trimmed = url;
  for (;;) {
    std::string_view next = is_valid_utf8(trimmed) ? trim_unicode_space(trimmed) : trimmed;
    while (!next.empty() && next.back() == '/') next.remove_suffix(1);
    if (next.size() == trimmed.size()) break;
    trimmed = next;
  }
  std::string out(trimmed);
  const std::size_t sep = out.find("://");
  if (sep == std::string::npos) {
    ascii_lower(out, 0, out.size());
    return out;
  }
  const std::size_t host_start = sep + 3;
  std::size_t host_end = out.find('/', host_start);
  if (host_end == std::string::npos) host_end = out.size();
  // A password in the user part is a secret, and every record keyed by this form is a plain
  // file: it is never part of the key.
  const std::size_t at = out.rfind('@', host_end - 1);
  if (at != std::string::npos && at >= host_start) {
    const std::size_t colon = out.find(':', host_start);
    if (colon < at) {
      out.erase(colon, at - colon);
      host_end -= at - colon;
    }
  }
  ascii_lower(out, 0, sep);
  ascii_lower(out, host_start, host_end);
  return out;
}

}  // namespace varn::core
