#pragma once
// The key deposits delivered to remotes, `.varn/deposits`: which content key went to which
// remote's mailbox for which recipient, so a later push does not deliver it again.

#include <set>
#include <string>
#include <tuple>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

struct DepositRecord {
  std::string remote;  // canonical form
  codec::Oid address;
  codec::PublicKey recipient;
  auto operator<=>(const DepositRecord&) const = default;
  bool operator==(const DepositRecord&) const = default;
};

using DepositSet = std::set<DepositRecord>;

// Header, count, then per record its remote text, address and recipient. Every remote read is
// put into canonical form, so two spellings of one remote merge into one record.
codec::CodecResult<DepositSet> decode_deposits(codec::ByteView bytes);
codec::Bytes encode_deposits(const DepositSet& deposits);

// Whether the set holds the record of the remote (in any spelling), address and recipient.
bool has_deposit(const DepositSet& deposits, std::string_view remote, const codec::Oid& address,
                 const codec::PublicKey& recipient);

}  // namespace varn::core
