#pragma once
// Purge records: signed statements that ask other holders to act on content they may hold. A
// burn destroys every copy of an object's bytes; a maroon cuts one identity off from an object.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// Domain-separation prefixes of the two signed statements. Never change once records exist.
inline constexpr std::string_view kBurnSigningPrefix = "varn.burn.v1:";
inline constexpr std::string_view kMaroonSigningPrefix = "varn.maroon.v1:";
static_assert(kBurnSigningPrefix.size() == 13 && kMaroonSigningPrefix.size() == 15);

enum class BurnTier : std::uint8_t {
  // Nothing had ever left the repository: the burn is complete.
  Complete = 0,
  // The repository had pushed or proposed before: other copies may exist.
  BestEffort = 1,
};

struct BurnRecord {
  Oid target;
  std::string path;
  BurnTier tier = BurnTier::Complete;
  // All zero (with an all-zero signature) for a burn made where no identity existed.
  PublicKey burner;
  std::uint64_t at = 0;
  Signature signature;
  bool operator==(const BurnRecord&) const = default;
};

struct MaroonRecord {
  Oid target;
  PublicKey cut_off;
  PublicKey signer;
  std::uint64_t at = 0;
  Signature signature;
  bool operator==(const MaroonRecord&) const = default;
};

using PurgeRecord = std::variant<BurnRecord, MaroonRecord>;

// The verdict on an incoming purge request; the purge policy decides it, messages print its name.
enum class PurgeVerdict : std::uint8_t { Honor = 0, Quarantine = 1, Refuse = 2 };
std::string_view purge_verdict_name(PurgeVerdict verdict);

void write_purge_record(ByteWriter& out, const PurgeRecord& record);
CodecResult<PurgeRecord> read_purge_record(ByteCursor& in);
void write_purge_records(ByteWriter& out, const std::vector<PurgeRecord>& records);
// Documents of format 9 or older hold an older entry form: read, checked and discarded.
CodecResult<std::vector<PurgeRecord>> read_purge_records(ByteCursor& in, std::uint8_t version);

Bytes burn_signing_bytes(const Oid& target, std::string_view path, BurnTier tier,
                         const PublicKey& burner, std::uint64_t at);
Bytes maroon_signing_bytes(const Oid& target, const PublicKey& cut_off, const PublicKey& signer,
                           std::uint64_t at);

// Yes only for a valid signature by the record's burner or signer; never an error.
bool verify_purge_signature(const PurgeRecord& record);
// No for an all-zero key, a key that is not a curve point, or a signature that does not verify.
bool verify_ed25519(const PublicKey& key, ByteView message, const Signature& signature);
// 0 is no, 1 is yes, anything else "unknown burn tier tag {}".
CodecResult<bool> decode_flag_byte(std::uint8_t byte);

}  // namespace varn::codec
