#pragma once
// Asking the system's ssh-keygen about our key files: the interoperability tests' other side.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {

// Runs a shell command; its exit status and standard output (standard error is dropped).
inline Result shell(const std::string& command) {
  Result r;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// "ssh-ed25519 <base64>" of a public-key line, without its comment.
inline std::string key_fields(const std::string& line) {
  const auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second == std::string::npos ? line.find('\n') : second);
}

// What ssh-keygen derives from the private key file, opened with the passphrase ("" for none).
inline Result ssh_keygen_public(const std::filesystem::path& key, const std::string& passphrase) {
  return shell("ssh-keygen -y -P '" + passphrase + "' -f '" + key.string() + "'");
}

// The key fields ssh-keygen derives, or a text that matches no key when it fails.
inline std::string ssh_keygen_key(const std::filesystem::path& key, const std::string& passphrase) {
  const Result r = ssh_keygen_public(key, passphrase);
  return r.status == 0 ? key_fields(r.out) : "<ssh-keygen failed>";
}

}  // namespace varn::test
