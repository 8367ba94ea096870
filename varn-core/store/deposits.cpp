/*
 * Converts the set of delivered key deposits to and from its file form and answers whether a
 * deposit is already recorded. Decoding and lookup both canonicalise the remote, so their records
 * compare equal whatever spelling came in; encoding writes the stored text as it is.
 */
#include "varn-core/store/deposits.hpp"

#include "varn-codec/invariant.hpp"
#include "varn-core/store/remote_url.hpp"

namespace varn::core {

codec::CodecResult<DepositSet> decode_deposits(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  DepositSet deposits;
  // The count is not trusted for any allocation: one larger than the data ends in a read error,
  // and the partial set is discarded.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto remote = cursor.read_len_string();
    if (!remote) return std::unexpected(remote.error());
    auto address = cursor.read_id32();
    if (!address) return std::unexpected(address.error());
    auto recipient = cursor.read_fixed<codec::PublicKey>();
    if (!recipient) return std::unexpected(recipient.error());
    // Two spellings of one remote with equal address and recipient collapse here, so a count of 2
    // can give one record.
    deposits.insert({canonical_remote_url(*remote), *address, *recipient});
  }
  return deposits;
}

codec::Bytes encode_deposits(const DepositSet& deposits) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(deposits.size());
  for (const auto& d : deposits) {
    w.write_text(d.remote);
    w.write_fixed(d.address);
    w.write_fixed(d.recipient);
  }
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

bool has_deposit(const DepositSet& deposits, std::string_view remote, const codec::Oid& address,
                 const codec::PublicKey& recipient) {
  return deposits.contains({canonical_remote_url(remote), address, recipient});
}

}  // namespace varn::core
