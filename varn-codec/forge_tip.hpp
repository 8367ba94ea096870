#pragma once
// The codec side of a forge's shared tip: the counted list of 32-byte ids, the tip answer, and the
// head of an ingest request body.

#include <cstdint>
#include <span>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

struct ForgeTip {
  std::uint64_t generation = 0;
  std::vector<Oid> heads;
  bool operator==(const ForgeTip&) const = default;
};

// A count, then 32 bytes per id.
void write_id_list(ByteWriter& out, std::span<const Oid> ids);
CodecResult<std::vector<Oid>> read_id_list(ByteCursor& in);

// Format header, the bundle with its length, the generation the push started from, the heads.
CodecResult<Bytes> encode_ingest_head(ByteView bundle, std::uint64_t generation,
                                      std::span<const Oid> heads);
CodecResult<ForgeTip> decode_forge_tip(ByteView answer);

}  // namespace varn::codec
