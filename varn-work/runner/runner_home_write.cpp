#include "varn-work/runner/runner_home_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include <cstring>

#include "varn-codec/ids.hpp"
#include "varn-identity/file_io.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kRunnerHomeComment =
    "# varn runner home (ADR 0091 §3, #2130). This file holds the runner's PRIVATE key.\n";

// Appends to a buffer that wipes itself, so no copy of the seed's hex outlives the write.
class RunnerHomeText {
 public:
  explicit RunnerHomeText(std::size_t capacity) : bytes_(capacity) {}
  void append(std::string_view text) { std::memcpy(take(text.size()), text.data(), text.size()); }
  void append_hex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::uint8_t* out = take(2 * bytes.size());
    for (const std::uint8_t b : bytes) {
      *out++ = static_cast<std::uint8_t>(kDigits[b >> 4]);
      *out++ = static_cast<std::uint8_t>(kDigits[b & 15]);
    }
  }
  codec::crypto::SecretBytes finish() && {
    codec::crypto::SecretBytes whole(std::span<const std::uint8_t>(bytes_.data(), used_));
    return whole;
  }

 private:
  std::uint8_t* take(std::size_t n) {
    // The capacity is counted from the same parts before anything is appended.
    if (used_ + n > bytes_.size()) std::abort();
    std::uint8_t* at = bytes_.data() + used_;
    used_ += n;
    return at;
  }
  codec::crypto::SecretBytes bytes_;
  std::size_t used_ = 0;
};

}  // namespace

std::string runner_home_file_name(const codec::PublicKey& key) {
  return codec::hex_encode(key).substr(0, 16) + ".env";
}

codec::crypto::SecretBytes runner_home_text(std::string_view forge_url, std::string_view name,
                                            JobKinds kinds, const codec::IdentityKeypair& keypair) {
  const std::string head = fmt::format(
      "{}VARN_RUNNER_FORGE={}\nVARN_RUNNER_NAME={}\nVARN_RUNNER_CAN={}\nVARN_RUNNER_PUBKEY={}\n",
      kRunnerHomeComment, forge_url, name, fmt::join(job_kinds_names(kinds), ","),
      codec::hex_encode(keypair.public_key));
  constexpr std::string_view kKeyLine = "VARN_RUNNER_KEY=";
  RunnerHomeText text(head.size() + kKeyLine.size() + 2 * keypair.seed.size() + 1);
  text.append(head);
  text.append(kKeyLine);
  text.append_hex(keypair.seed.span());
  text.append("\n");
  return std::move(text).finish();
}

std::expected<std::filesystem::path, CliError> write_runner_home(
    const std::filesystem::path& store_dir, std::string_view forge_url, std::string_view name,
    JobKinds kinds, const codec::IdentityKeypair& keypair) {
  const std::filesystem::path dir = store_dir / "runner-homes";
  if (auto made = identity::create_private_dirs(dir); !made) {
    return std::unexpected(
        cli_error(fmt::format("could not create {}: {}", dir.string(), made.error().text)));
  }
  // A planted link or another user's directory would take the private key somewhere else, and
  // one made earlier under a looser umask would show the file's name to others.
  struct stat seen {};
  if (::lstat(dir.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) {
    return std::unexpected(cli_error(
        fmt::format("{} is not a directory of this user's own (a link, or another's), so the "
                    "runner's private key is not written there",
                    dir.string())));
  }
  if ((seen.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(cli_error(
        fmt::format("could not make {} owner-only: {}", dir.string(), std::strerror(errno))));
  }
  const std::filesystem::path path = dir / runner_home_file_name(keypair.public_key);
  const codec::crypto::SecretBytes text = runner_home_text(forge_url, name, kinds, keypair);
  if (auto written = identity::create_new_file(path, text.span(), identity::FileAccess::kOwnerOnly);
      !written) {
    return std::unexpected(
        cli_error(fmt::format("could not write {}: {}", path.string(), written.error().text)));
  }
  return path;
}

}  // namespace varn::work
