/*
 * Writes the home file that holds a runner's private key, and clears up after writers that died.
 * write_runner_home drives the rest in a fixed order: create the directory, check that it belongs
 * to this user, tighten its mode, sweep stale staging files, build the text and create the file.
 * The seed's hex is assembled in a buffer sized in advance. Apart from the sweep, which is best
 * effort, a failing step ends the call with a message naming the path.
 */
#include "varn-work/runner/runner_home_write.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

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
  // Writes the high half of each byte first, so 0x1f becomes `1f`. The digits go straight into the
  // wiping buffer, with no ordinary string in between.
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

// The writer's process id in a staging file's name, when the name has the staging shape.
std::optional<pid_t> staging_writer_pid(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kMark = ".varn-tmp";
  if (!name.starts_with(".") || !name.ends_with(kMark)) return std::nullopt;
  // For `.runners.4242.3.varn-tmp` and prefix `runners.` this leaves `runners.4242.3`; cutting at
  // the last dot drops the counter, and the digits after the dot before it give 4242. For a bare
  // `.varn-tmp` the length wraps round, but substr stops at the end, and `varn-tmp` has no dot and
  // is rejected.
  std::string_view rest = name.substr(1, name.size() - 1 - kMark.size());
  if (!rest.starts_with(prefix)) return std::nullopt;
  const std::size_t last = rest.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, last);
  const std::string_view digits = rest.substr(rest.rfind('.') + 1);
  // At most nine digits keep the value within a 32-bit pid_t and keep stol from throwing.
  if (digits.empty() || digits.size() > 9 ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

}  // namespace

void sweep_dead_runner_staging(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<pid_t> pid = staging_writer_pid(name, prefix);
    // A process id of 0 would make kill address the caller's whole process group instead of one
    // writer.
    if (!pid || *pid <= 0) continue;
    // Signal 0 only probes. ESRCH means that the process is gone; a failure such as EPERM means
    // that it exists under another user, so its file is left.
    if (::kill(*pid, 0) != 0 && errno == ESRCH) {
      // A failed removal must not set ec, which would end the loop before the remaining files.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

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
  // Counts the head, the 16 characters of the key label, two digits per seed byte and the last
  // line feed. A part appended below must be counted here too, or take aborts the process.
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
  // lstat looks at the entry itself, so a link to a directory fails S_ISDIR instead of passing as
  // its target.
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
  // Comes after the ownership check, so files are removed only from a directory that passed it;
  // the empty prefix matches staging files for any key.
  sweep_dead_runner_staging(dir, "");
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
