/*
 * Explains missing key files to the user, reads the public key line and takes the store lock for
 * work on the key files. The missing-keypair error has two forms: the one without a lock settles
 * the plain cases itself, and takes the lock only when an archived key might have to be put back,
 * then defers to the form that demands a held lock. A caller that already holds the store lock
 * must use that second form, because the lock is not re-entrant.
 */
#include "varn-cli/verbs/id/key_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

namespace fs = std::filesystem;

// An archived public half starts with "id.pub." instead, so it never matches this prefix.
constexpr std::string_view kArchivedKeyPrefix = "id.rotated-";

// The (stamp, n) of an archived private key's tag: "rotated-<stamp>" is n = 1,
// "rotated-<stamp>-<n>" the n-th rotation of that second. Other names are not archives.
std::optional<std::pair<std::uint64_t, std::uint64_t>> key_text_archive_order(
    std::string_view name) {
  if (!name.starts_with(kArchivedKeyPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kArchivedKeyPrefix.size());
  // The whole text must be digits: from_chars stops at the first other character, so "12x" is
  // rejected by the end check, and a value beyond 64 bits by the error code.
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  // "id.rotated-1700-2" splits into 1700 and 2. Without a dash, substr takes the whole rest as the
  // stamp.
  const std::size_t dash = rest.find('-');
  auto stamp = number(rest.substr(0, dash));
  if (!stamp) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*stamp, std::uint64_t{1}};
  auto n = number(rest.substr(dash + 1));
  if (!n) return std::nullopt;
  return std::pair{*stamp, *n};
}

bool key_text_entry_exists(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink still counts as an entry.
  return fs::exists(fs::symlink_status(path, ec));
}

// The newest archived private key in the store, by its tag.
std::optional<std::string> key_text_newest_archive(const fs::path& store_dir) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best_order;
  std::optional<std::string> best;
  std::error_code ec;
  // A directory that cannot be opened gives no archive, and an error midway ends the scan with the
  // best name found so far.
  for (fs::directory_iterator it(store_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto order = key_text_archive_order(name);
    // Pairs compare as numbers because text order would mislead: (1700, 10) is newer than (1700,
    // 2), though "-10" sorts before "-2".
    if (order && (!best_order || *order > *best_order)) {
      best_order = order;
      best = name;
    }
  }
  return best;
}

}  // namespace

CliError no_keypair_error(const fs::path& store_dir, const core::StoreLock& /*held*/) {
  // The caller found no key earlier, perhaps before the lock was held, so a key written in between
  // is reported as such.
  if (key_text_entry_exists(store_dir / "id")) {
    return cli_error(
        "no identity keypair when this command read the store, but another varn command has "
        "written .varn/id since — run the command again");
  }
  if (key_text_entry_exists(store_dir / "id.pub")) return cli_error(std::string(kNoKeypair));
  const auto archived = key_text_newest_archive(store_dir);
  if (!archived) return cli_error(std::string(kNoKeypair));
  // "id.rotated-1700-2" gives the tag "rotated-1700-2", and so the public half
  // "id.pub.rotated-1700-2".
  const std::string tag = archived->substr(std::string_view("id.").size());
  const fs::path archived_pub = store_dir / ("id.pub." + tag);
  std::string put_back =
      fmt::format("`cp {} {}`", (store_dir / *archived).string(), (store_dir / "id").string());
  // The second copy is suggested only if its source exists; otherwise the user would be given a
  // command that fails.
  if (key_text_entry_exists(archived_pub)) {
    put_back +=
        fmt::format(" and `cp {} {}`", archived_pub.string(), (store_dir / "id.pub").string());
  }
  return cli_error(fmt::format(
      "no identity keypair: .varn/id and .varn/id.pub are missing, and {} holds the key the last "
      "`varn id rotate` archived (a rotation stopped before it wrote the new key leaves the store "
      "so). Put that key back with {}, then run `varn id rotate` again; `varn keygen` would mint "
      "an unrelated identity instead",
      (store_dir / *archived).string(), put_back));
}

CliError no_keypair_error(const fs::path& store_dir) {
  if (key_text_entry_exists(store_dir / "id.pub") || !key_text_newest_archive(store_dir)) {
    return cli_error(std::string(kNoKeypair));
  }
  // Copying an archived key back is safe only once no writer of the key files runs: one that
  // is writing the new key now would have it overwritten by the copy.
  auto lock = core::acquire_store_lock(core::StoreLayout::primary(store_dir));
  if (!lock) return cli_error_from_codec(core::store_lock_error(lock.error()));
  // The second form looks at the files afresh, since they may have changed during the wait for the
  // lock. The lock is held until the message is built.
  return no_keypair_error(store_dir, *lock);
}

std::expected<std::string, CliError> read_id_pub_line(const fs::path& store_dir) {
  auto bytes = identity::read_key_file(store_dir / "id.pub");
  if (!bytes) {
    // Only a missing id.pub beside an existing id gets the rebuild advice; other read failures are
    // reported as they are.
    if (bytes.error().not_found() && key_text_entry_exists(store_dir / "id")) {
      return std::unexpected(cli_error(fmt::format(
          "read id.pub: {} — the public half of .varn/id is missing (a `varn id rotate` or "
          "`varn keygen` that stopped between writing the two files leaves it so); rebuild it "
          "from the private key with `ssh-keygen -y -f {} > {}`",
          bytes.error().text, (store_dir / "id").string(), (store_dir / "id.pub").string())));
    }
    return std::unexpected(cli_error(fmt::format("read id.pub: {}", bytes.error().text)));
  }
  return std::string(core::trim_unicode_space(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

// The caller must keep the returned lock alive until its last write to the key files, and must not
// persist meanwhile.
std::expected<core::StoreLock, CliError> lock_key_files(const Workspace& workspace) {
  auto lock = core::acquire_store_lock(workspace.layout);
  if (!lock) return std::unexpected(cli_error_from_codec(core::store_lock_error(lock.error())));
  return std::move(*lock);
}

CliError identity_cli_error(const identity::IdentityError& error) {
  return cli_error(identity::identity_error_display(error));
}

}  // namespace varn::cli::verbs
