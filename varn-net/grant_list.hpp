#pragma once
// The two mailbox answers a client reads: the grant list of `/pull-grants` (a byte-string list,
// then the host's new cursor) and the peek counts of `/grants/peek`. Both are outside input:
// nothing is allocated beyond the bytes present.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/wire.hpp"

namespace varn::net {

struct GrantList {
  std::vector<codec::Bytes> blobs;
  codec::Bytes rest;  // what follows the last blob: the host's new cursor when not empty
  std::size_t rest_size = 0;
  bool operator==(const GrantList&) const = default;
};
// "grant response too short", "grant response truncated at length" or "grant response truncated
// at blob". A rest longer than `rest_cap` is not copied: only its size is kept.
std::expected<GrantList, std::string> decode_grant_list(codec::ByteView answer,
                                                        std::size_t rest_cap = SIZE_MAX);

// A u32 total, then a u32 of standing self-grants when eight bytes are there; fewer than four:
// "peek response too short".
struct PeekAnswer {
  std::uint32_t total = 0;
  std::optional<std::uint32_t> self_grants;
  bool operator==(const PeekAnswer&) const = default;
};
std::expected<PeekAnswer, std::string> decode_peek_counts(codec::ByteView answer);

}  // namespace varn::net
