/*
 * Decides from a path's text alone whether it names a file likely to hold credentials; the file is
 * not opened. The path is cut to its last component and lowercased, then tried against fixed name
 * patterns, and failing those against a few words combined with the extension.
 */
#include "varn-codec/secret_names.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::codec {

namespace {

// Matched against a lowercased name, so entries must be lowercase.
constexpr std::array<std::string_view, 26> kSecretPatterns = {
    ".env*",     "*.env",    "*.env.*",      "*.pem",         "*.key",
    "*.p12",     "*.pfx",    "*.keystore",   "*.jks",         "*.kdbx",
    "*.agekey",  "*.asc",    "*.kubeconfig", "kubeconfig",    "id_rsa",
    "id_dsa",    "id_ecdsa", "id_ed25519",   "*credentials*", "service-account*.json",
    ".npmrc",    ".pypirc",  ".netrc",       "_netrc",        ".pgpass",
    ".htpasswd",
};

// Found anywhere in the name, so "tokenizer.json" counts while "tokenizer.cpp" is spared by its
// extension.
constexpr std::array<std::string_view, 3> kSecretWords = {"token", "secret", "password"};

// Extensions of text files that keep a name holding a secret word secret-shaped.
constexpr std::array<std::string_view, 11> kTextExtensions = {
    "txt", "yml", "ini", "cfg", "json", "yaml", "toml", "conf", "token", "secret", "password",
};

// The last component, trailing separators and "." components ignored; nothing for an empty
// path or one that ends in "..".
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  // The loop also runs with pos equal to the size, which yields an empty component that is
  // skipped; "a/b/./" gives "b".
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

bool looks_like_secret_path(std::string_view path) {
  const auto name = file_name(path);
  if (!name || !is_valid_utf8(*name)) return false;
  std::string lower(*name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    // Only ASCII letters change, which keeps multi-byte UTF-8 sequences intact.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const std::string_view pattern : kSecretPatterns) {
    if (glob_match(pattern, lower)) return true;
  }
  const bool has_word = std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](auto word) {
    return lower.find(word) != std::string::npos;
  });
  if (!has_word) return false;
  const std::size_t dot = lower.rfind('.');
  // Names such as "secret" or ".secret" have no extension to clear them, so the word alone
  // decides.
  if (dot == std::string::npos || dot == 0) return true;
  const std::string_view extension = std::string_view(lower).substr(dot + 1);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) !=
         kTextExtensions.end();
}

}  // namespace varn::codec
