// An unlock session file, read as every verb reads it when `.varn/id` is passphrase-locked: from
// `<config>/varn/unlock-<key prefix>` under a fixed machine token, for a store holding a fixed
// locked identity. The reading is what opening custody acts on: custody opens exactly when the
// file is a session of this machine whose sealed seed opens under the bytes of `.varn/id` to the
// key `.varn/id.pub` claims, and then to that identity's keypair; otherwise it stays locked with
// the note the reading gave. A session that reads is written back in its own format and reads
// back the same, and a session that opened, written again by the product, opens again.

#include <algorithm>
#include <string>

#include "fuzz/fuzz.hpp"
#include "fuzz/locked_identity.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-codec/ids.hpp"
#include "varn-identity/custody.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/seed_seal.hpp"
#include "varn-identity/unlock_session.hpp"

using namespace varn;
using identity::SessionNote;
using identity::SessionRead;

namespace {

identity::SessionHost unlock_host() {
  return {fuzz::scratch_root() / "config",
          [] { return std::optional<std::string>(fuzz::kFuzzMachineToken); }};
}

bool unlock_same(const codec::IdentityKeypair& a, const codec::IdentityKeypair& b) {
  return a.public_key == b.public_key &&
         std::equal(a.seed.data(), a.seed.data() + 32, b.seed.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Custody would try the variable's passphrase first.
  static const bool unset = (::unsetenv("VARN_PASSPHRASE"), true);
  (void)unset;
  static const codec::IdentityKeypair identity = fuzz::locked_identity();
  const core::StoreLayout layout = fuzz::fresh_store();
  const std::filesystem::path& store_dir = layout.store_dir;
  const auto as_data = [](std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
  };
  fuzz::put_file(store_dir / "id", as_data(fuzz::kLockedId), fuzz::kLockedId.size());
  fuzz::put_file(store_dir / "id.pub", as_data(fuzz::kLockedIdPub), fuzz::kLockedIdPub.size());

  const identity::SessionHost host = unlock_host();
  const auto path = identity::unlock_session_path(host, identity.public_key);
  VARN_FUZZ_EXPECT(path.has_value());
  std::error_code ec;
  std::filesystem::remove_all(path->parent_path(), ec);
  fuzz::put_file(*path, data, size);

  const SessionRead read = identity::read_unlock_session(host, identity.public_key);
  const identity::CustodyState custody = identity::open_custody(store_dir, host);
  VARN_FUZZ_EXPECT(custody.kind == identity::CustodyState::Kind::kUnlocked ||
                   custody.kind == identity::CustodyState::Kind::kLocked);

  bool opens = false;
  if (read.kind == SessionRead::Kind::kSealed) {
    const auto binding = as_data(fuzz::kLockedId);
    const auto opened =
        identity::open_sealed_keypair(read.sealed, std::span(binding, fuzz::kLockedId.size()));
    // Only this identity's seed was ever sealed under these bytes: nothing else can open.
    if (opened) VARN_FUZZ_EXPECT(unlock_same(*opened, identity));
    opens = opened.has_value();

    const std::string rewritten = "varn-unlock v2\nmachine " +
                                  std::string(fuzz::kFuzzMachineToken) + "\nsealed " +
                                  codec::hex_encode(read.sealed) + "\n";
    fuzz::put_file(*path, as_data(rewritten), rewritten.size());
    const SessionRead again = identity::read_unlock_session(host, identity.public_key);
    VARN_FUZZ_EXPECT(again.kind == SessionRead::Kind::kSealed && again.sealed == read.sealed);
  }

  if (opens) {
    VARN_FUZZ_EXPECT(custody.kind == identity::CustodyState::Kind::kUnlocked);
    VARN_FUZZ_EXPECT(custody.keypair && unlock_same(*custody.keypair, identity));
    const auto written = identity::write_unlock_session(host, store_dir, identity);
    VARN_FUZZ_EXPECT(written.has_value() && *written == *path);
    const identity::CustodyState reopened = identity::open_custody(store_dir, host);
    VARN_FUZZ_EXPECT(reopened.kind == identity::CustodyState::Kind::kUnlocked);
    VARN_FUZZ_EXPECT(reopened.keypair && unlock_same(*reopened.keypair, identity));
    return 0;
  }
  VARN_FUZZ_EXPECT(custody.kind == identity::CustodyState::Kind::kLocked);
  VARN_FUZZ_EXPECT(!custody.wrong_env && custody.claimed_key == identity.public_key);
  switch (read.kind) {
    case SessionRead::Kind::kAbsent:
      VARN_FUZZ_EXPECT(custody.note == SessionNote::kNoSession);
      break;
    case SessionRead::Kind::kInvalid:
      VARN_FUZZ_EXPECT(read.note == SessionNote::kOldFormat ||
                       read.note == SessionNote::kUnreadable);
      VARN_FUZZ_EXPECT(custody.note == read.note);
      break;
    case SessionRead::Kind::kSealed:
      VARN_FUZZ_EXPECT(custody.note == SessionNote::kDoesNotOpen);
      break;
  }
  return 0;
}
