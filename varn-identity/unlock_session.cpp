/*
 * Keeps one file per public key that holds the identity's sealed seed, tied to one machine, and
 * writes, reads and removes it. All three operations derive the same path from the configuration
 * directory and the key, so a session can be found or removed without the store. Writing seals the
 * seed under the bytes of the store's `id`; reading checks only the layout and the machine token
 * and hands the sealed bytes back unopened. Reading reports trouble as a note in its result, while
 * writing and removing return an error text.
 */
#include "varn-identity/unlock_session.hpp"

#include <cerrno>
#include <system_error>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/seed_seal.hpp"

namespace varn::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTagV2 = "varn-unlock v2";
constexpr std::string_view kTagV1 = "varn-unlock v1";
constexpr std::string_view kMachinePrefix = "machine ";
constexpr std::string_view kSealedPrefix = "sealed ";

SessionRead invalid(SessionNote note) {
  return SessionRead{SessionRead::Kind::kInvalid, note, {}};
}

// Lines are taken by position later, so a blank line in the middle keeps its place as an empty
// entry, while a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> session_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(codec::trim_white_space(line));
    // After a last line without a line feed this steps one past the end, which the loop condition
    // takes as finished.
    pos = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<fs::path> unlock_session_path(const SessionHost& host, const codec::PublicKey& key) {
  if (!host.config_dir) return std::nullopt;
  return *host.config_dir / "varn" / ("unlock-" + codec::hex_encode(std::span(key.data(), 8)));
}

SessionRead read_unlock_session(const SessionHost& host, const codec::PublicKey& key) {
  const auto path = unlock_session_path(host, key);
  if (!path) return {};
  // Opened without waiting and bounded: a FIFO or a huge file in a session's place would hold or
  // swamp every verb that asks whether custody is unlocked.
  auto text = read_settings_file(*path, kMaxKeyFileBytes);
  // A missing file is the ordinary case of no session and gives the default kAbsent; every other
  // read failure is reported, since it does not show that the file is absent.
  if (!text) return text.error().not_found() ? SessionRead{} : invalid(SessionNote::kUnreadable);

  const auto lines = session_lines(*text);
  // Tested before the general tag check, which would otherwise report an old file as merely
  // unreadable.
  if (!lines.empty() && lines[0] == kTagV1) return invalid(SessionNote::kOldFormat);
  if (lines.empty() || lines[0] != kTagV2) return invalid(SessionNote::kUnreadable);
  if (lines.size() < 2 || !lines[1].starts_with(kMachinePrefix))
    return invalid(SessionNote::kUnreadable);
  // A session kept on another machine is not this machine's business, so it is not reported.
  const auto token = host.machine_token ? host.machine_token() : std::nullopt;
  // Having no token counts as a mismatch, because the file then cannot be shown to belong to this
  // machine.
  if (!token || lines[1].substr(kMachinePrefix.size()) != *token) return {};
  // The third line is looked at only after the machine matched, so a torn session from another
  // machine stays absent instead of being reported as invalid.
  if (lines.size() < 3 || !lines[2].starts_with(kSealedPrefix))
    return invalid(SessionNote::kUnreadable);
  auto sealed = codec::hex_decode(lines[2].substr(kSealedPrefix.size()));
  if (!sealed) return invalid(SessionNote::kUnreadable);
  // Nothing here tries the sealed bytes against `id`, so kDoesNotOpen never comes from this
  // function.
  return SessionRead{SessionRead::Kind::kSealed, SessionNote::kNoSession, std::move(*sealed)};
}

std::expected<fs::path, std::string> write_unlock_session(const SessionHost& host,
                                                          const fs::path& store_dir,
                                                          const codec::IdentityKeypair& keypair) {
  // These bytes are what the seal is bound to, so they are read from the file as it stands now; a
  // later rewrite of `id` with other bytes needs a new session.
  auto binding = read_key_file(store_dir / "id");
  if (!binding) return std::unexpected("read .varn/id: " + binding.error().text);
  auto sealed = seal_keypair_seed(keypair, binding->span());
  if (!sealed)
    return std::unexpected("seal the unlock secret: " + identity_error_display(sealed.error()));
  const auto path = unlock_session_path(host, keypair.public_key);
  if (!path)
    return std::unexpected(std::string(
        "no config directory resolves (no HOME/XDG_CONFIG_HOME) — cannot keep an unlock "
        "session; use VARN_PASSPHRASE"));
  // An empty std::function throws when called, so it is tested first and treated like a token that
  // could not be had. Both the path and the token are settled before a folder is made for the
  // session.
  const auto token = host.machine_token ? host.machine_token() : std::nullopt;
  if (!token)
    return std::unexpected(std::string(
        "no machine token could be minted (~/.config/varn unwritable?) — cannot keep an unlock "
        "session; use VARN_PASSPHRASE"));
  const fs::path folder = path->parent_path();
  if (auto made = create_private_dirs(folder); !made)
    return std::unexpected("create " + folder.string() + ": " + made.error().text);
  // The reader finds the fields by line number and prefix, so their order and the single space
  // after each prefix must match what it expects.
  const std::string text = std::string(kTagV2) + "\n" + std::string(kMachinePrefix) + *token +
                           "\n" + std::string(kSealedPrefix) + codec::hex_encode(*sealed) + "\n";
  if (auto written = replace_file(*path, text, FileAccess::kOwnerOnly); !written)
    return std::unexpected("write " + path->string() + ": " + written.error().text);
  return *path;
}

std::expected<bool, std::string> remove_unlock_session(const SessionHost& host,
                                                       const codec::PublicKey& key) {
  const auto path = unlock_session_path(host, key);
  if (!path) return false;
  std::error_code ec;
  crash_point("unlock session: remove", path->c_str());
  // The standard call returns false without an error when nothing is there; the check below gives
  // the same answer if the absence arrives as an error code.
  const bool removed = fs::remove(*path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("remove " + path->string() + ": " + ec.message());
  }
  return removed;
}

// The result is only what `id.pub` states; it is not compared with the key in `id`.
std::expected<codec::PublicKey, std::string> read_id_pub_checked(const fs::path& store_dir) {
  auto text = read_key_file_text(store_dir / "id.pub");
  if (!text) return std::unexpected("read id.pub: " + text.error().text);
  auto key = parse_id_pub_key(text->view());
  if (!key) return std::unexpected(identity_error_display(key.error()));
  return *key;
}

}  // namespace varn::identity
