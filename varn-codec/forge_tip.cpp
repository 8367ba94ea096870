/*
 * Writes the head of an ingest request and reads a tip answer. Both use one id-list layout, so the
 * list writer and reader must change together. Decoding moves one cursor front to back and returns
 * the first error it meets.
 */
#include "varn-codec/forge_tip.hpp"

namespace varn::codec {

void write_id_list(ByteWriter& out, std::span<const Oid> ids) {
  out.write_u32_len(ids.size());
  for (const auto& id : ids) out.write_fixed(id);
}

CodecResult<std::vector<Oid>> read_id_list(ByteCursor& in) {
  // Room for no more ids than the bytes left can hold, whatever the count says.
  return read_list<Oid>(in, SIZE_MAX, Oid::kSize, [](ByteCursor& c) { return c.read_id32(); });
}

CodecResult<Bytes> encode_ingest_head(ByteView bundle, std::uint64_t generation,
                                      std::span<const Oid> heads) {
  // The exact size: a 3-byte bundle and one head give 18 + 3 + 32 = 53.
  ByteWriter out(2 + 4 + bundle.size() + 8 + 4 + Oid::kSize * heads.size());
  out.write_format_header();
  out.write_len_bytes(bundle);
  out.write_u64(generation);
  write_id_list(out, heads);
  return std::move(out).finish();
}

CodecResult<ForgeTip> decode_forge_tip(ByteView answer) {
  ByteCursor in(answer);
  auto header = in.read_format_header();
  if (!header) return std::unexpected(std::move(header.error()));
  ForgeTip tip;
  auto generation = in.read_u64();
  if (!generation) return std::unexpected(std::move(generation.error()));
  tip.generation = *generation;
  auto heads = read_id_list(in);
  if (!heads) return std::unexpected(std::move(heads.error()));
  tip.heads = std::move(*heads);
  // Bytes after the heads are not looked at, so a longer answer still decodes.
  return tip;
}

}  // namespace varn::codec
