#pragma once
// The destruction tombstones of `.varn/burn`: one signed record per burned content address.
// Tombstones are forward-only; nothing here removes one.

#include <cstdint>
#include <map>
#include <string>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

struct Tombstone {
  codec::Oid target;
  std::string path;         // the repository path with forward slashes
  std::uint8_t tier = 0;    // 1 when the operation log records a disclosure
  codec::PublicKey signer;  // all zero when the repository has no identity keypair
  std::uint64_t issued_at = 0;
  codec::Signature signature;

  bool operator==(const Tombstone&) const = default;
};

// Target address to its tombstone; a newer record for a target replaces the older.
using BurnLog = std::map<codec::Oid, Tombstone>;

codec::CodecResult<BurnLog> decode_burn_file(codec::ByteView bytes);
// Header [14, 0], count, then every record in ascending target order.
Bytes encode_burn_file(const BurnLog& log);

bool burn_log_contains(const BurnLog& log, const codec::Oid& address);

// A missing file is an empty log; another read failure is Backend with the error's text.
codec::CodecResult<BurnLog> load_burn(const StoreLayout& layout);
IoResult save_burn(const StoreLayout& layout, const BurnLog& log);

}  // namespace varn::core
