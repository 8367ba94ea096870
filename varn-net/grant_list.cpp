/*
 * Decodes two host answers built from little-endian 32-bit numbers: a list of length-prefixed
 * blobs with trailing bytes, and a pair of counters. The list decoder moves one position forward
 * and checks the bytes left before each read. The first shortfall ends it with an error string, so
 * a caller gets the whole list or none of it.
 */
#include "varn-net/grant_list.hpp"

#include <algorithm>

namespace varn::net {

namespace {

// The caller must have checked that four bytes remain at `pos`. Bytes 5, 1, 0, 0 read as 5 + 1 *
// 256 = 261.
std::uint32_t mailbox_u32_at(codec::ByteView bytes, std::size_t pos) {
  return static_cast<std::uint32_t>(bytes[pos]) | static_cast<std::uint32_t>(bytes[pos + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[pos + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[pos + 3]) << 24;
}

}  // namespace

std::expected<GrantList, std::string> decode_grant_list(codec::ByteView answer,
                                                        std::size_t rest_cap) {
  if (answer.size() < 4) return std::unexpected(std::string("grant response too short"));
  const std::uint32_t count = mailbox_u32_at(answer, 0);
  std::size_t pos = 4;
  GrantList list;
  // The count is the host's word: every blob takes at least its four length bytes, so no more
  // than the bytes present can hold is ever set aside.
  list.blobs.reserve(std::min<std::size_t>(count, (answer.size() - pos) / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (answer.size() - pos < 4)
      return std::unexpected(std::string("grant response truncated at length"));
    const std::uint32_t length = mailbox_u32_at(answer, pos);
    pos += 4;
    // `pos` never passes the end, so this subtraction cannot wrap, while `pos + length` could
    // where `size_t` has 32 bits.
    if (answer.size() - pos < length)
      return std::unexpected(std::string("grant response truncated at blob"));
    list.blobs.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(pos),
                            answer.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  list.rest_size = answer.size() - pos;
  if (list.rest_size <= rest_cap)
    list.rest.assign(answer.begin() + static_cast<std::ptrdiff_t>(pos), answer.end());
  return list;
}

std::expected<PeekAnswer, std::string> decode_peek_counts(codec::ByteView answer) {
  if (answer.size() < 4) return std::unexpected(std::string("peek response too short"));
  PeekAnswer peek;
  peek.total = mailbox_u32_at(answer, 0);
  if (answer.size() >= 8) peek.self_grants = mailbox_u32_at(answer, 4);
  return peek;
}

}  // namespace varn::net
