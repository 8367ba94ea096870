#pragma once
// The byte layouts of the relay routes' bodies: the address list (a format header, then 32-byte
// ids with no count), the `/negotiate` have list (bare ids), the `/fetch` request, the
// byte-string list the grant list is written as, the `/grants/ack` acknowledgement, and a grant's
// id. Readers take outside input: every list is sized by the bytes present, never by a count.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

// A codec failure in the words a wire reader reports it: the bare text of a backend error
// ("bundle truncated"), the display text of any other (the unsupported-format text).
std::string wire_codec_text(const codec::CodecError& error);
// That text as an `Http` error, which a relay answers with 400.
NetError codec_error_as_http(const codec::CodecError& error);

// The header (14, 0), then each id: 2 + 32 × n bytes.
codec::Bytes encode_address_list(std::span<const codec::Oid> ids);
// The ids in order, or the header's failure text, or "address list must be a multiple of 32
// bytes after the marker, got {n}". Any version 1 to 14 and any second byte are read.
std::expected<std::vector<codec::Oid>, std::string> decode_address_list(codec::ByteView bytes);
// The same from an answer's body, whose pages go as the ids are copied out.
std::expected<std::vector<codec::Oid>, std::string> decode_address_answer(const AnswerBody& body);

// The `/negotiate` payload: version ids back to back, no header and no count; empty asks for
// everything. Any other length is the `Http` error "negotiate body must be a multiple of 32
// bytes, got {n}".
NetResult<std::vector<codec::Oid>> parse_negotiate_body(codec::ByteView payload);

// The decoded payload of `/fetch`. A depth of 0 means no limit.
struct FetchRequest {
  std::vector<codec::Oid> haves;
  std::vector<codec::Oid> wanted;
  std::uint32_t depth = 0;
  bool operator==(const FetchRequest&) const = default;
};

// Header, counted have ids, counted wanted addresses, then the depth only when it is not zero.
codec::CodecResult<codec::Bytes> encode_fetch_request(std::span<const codec::Oid> haves,
                                                      std::span<const codec::Oid> wanted,
                                                      std::uint32_t depth);
// Reads what encode_fetch_request writes; after the lists exactly 0 or 4 bytes may remain, else
// the `Http` error "a /fetch body carries {n} trailing byte(s) where the depth field is 4 or
// none". Short input and bad versions are `Http` errors with the codec's text.
NetResult<FetchRequest> decode_fetch_request(codec::ByteView payload);

// A count, then each item as its length and bytes.
codec::CodecResult<codec::Bytes> encode_byte_string_list(std::span<const codec::Bytes> items);

// The `/grants/ack` payload: a header, a count and that many grant ids; bytes after the last id
// are not read. A failure is an `Http` error carrying the codec error's display text.
codec::CodecResult<codec::Bytes> encode_grants_ack(std::span<const codec::Oid> grant_ids);
NetResult<std::vector<codec::Oid>> decode_grants_ack(codec::ByteView payload);

// A grant blob's id: the BLAKE3 digest of the blob exactly as the relay handed it out.
codec::Oid grant_id(codec::ByteView blob);

}  // namespace varn::net
