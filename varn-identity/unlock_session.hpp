#pragma once
// The unlock session: a file on this machine that opens a passphrase-locked identity without the
// passphrase. It never holds the passphrase: it holds the identity's seed sealed under the exact
// bytes of the encrypted `.varn/id` (the seed seal), so one session opens every repository whose
// `.varn/id` carries those bytes, and none once the key is re-encrypted. Its second line names
// this machine's token; a file naming another machine is ignored as if it were absent.
//
// The file, `<config>/varn/unlock-<first 16 hex digits of the public key>`:
//   varn-unlock v2
//   machine <token>
//   sealed <152 hex digits>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"

namespace varn::identity {

// What the session code needs of the user's configuration, resolved by the caller.
struct SessionHost {
  // The user's configuration directory (XDG_CONFIG_HOME, else .config under the home directory);
  // none when the environment names none.
  std::optional<std::filesystem::path> config_dir;
  // This machine's token, minted on first use; none when it cannot be kept. Called only when
  // needed.
  std::function<std::optional<std::string>()> machine_token;
};

enum class SessionNote : std::uint8_t {
  kOldFormat = 0,    // a "varn-unlock v1" file, which held the passphrase itself
  kUnreadable = 1,   // a file that is not a readable v2 session (unknown tag, torn, not text)
  kDoesNotOpen = 2,  // a v2 session that does not open this repository's `.varn/id`
  kNoSession = 3,    // nothing to report
};

struct SessionRead {
  enum class Kind : std::uint8_t { kAbsent, kInvalid, kSealed };
  Kind kind = Kind::kAbsent;
  SessionNote note = SessionNote::kNoSession;  // kInvalid: kOldFormat or kUnreadable
  std::vector<std::uint8_t> sealed;            // kSealed: the decoded third line
};

std::optional<std::filesystem::path> unlock_session_path(const SessionHost& host,
                                                         const codec::PublicKey& key);
SessionRead read_unlock_session(const SessionHost& host, const codec::PublicKey& key);
// Seals the keypair's seed under the bytes of `<store>/id` and writes the session file
// (owner-only, in a folder created owner-only, replaced atomically). The path, or the text that
// says what failed.
std::expected<std::filesystem::path, std::string> write_unlock_session(
    const SessionHost& host, const std::filesystem::path& store_dir,
    const codec::IdentityKeypair& keypair);
// Removes whatever file sits at the session path; false when there was none.
std::expected<bool, std::string> remove_unlock_session(const SessionHost& host,
                                                       const codec::PublicKey& key);

// The key `<store>/id.pub` claims, or "read id.pub: " + the file error, or the parser's text.
std::expected<codec::PublicKey, std::string> read_id_pub_checked(
    const std::filesystem::path& store_dir);

}  // namespace varn::identity
