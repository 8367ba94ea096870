/*
 * Writes and reads the binary bodies of the relay routes. Writers work out the full size before
 * filling the buffer. Readers check the header, where the layout has one, then take the ids, and
 * report failures as text or as Http errors. Both address list readers share one template and
 * differ only in what happens to a stretch of input once its ids are copied. The fetch pair must
 * stay in step, since the fields carry no tags and are known by their order alone.
 */
#include "varn-net/wire_codecs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/crypto.hpp"
#include "varn-codec/forge_tip.hpp"

namespace varn::net {

namespace {

// T names the caller's success type, so one helper serves each early return of a reader.
template <class T>
NetResult<T> http_failure(const codec::CodecError& error) {
  return std::unexpected(codec_error_as_http(error));
}

}  // namespace

std::string wire_codec_text(const codec::CodecError& error) {
  // The display text of a backend error starts with "backend error: "; this path gives the message
  // without it.
  if (error.kind() == codec::CodecErrorKind::Backend) return std::string(error.backend_message());
  return codec::codec_error_display(error);
}

NetError codec_error_as_http(const codec::CodecError& error) {
  return NetError::http(wire_codec_text(error));
}

codec::Bytes encode_address_list(std::span<const codec::Oid> ids) {
  codec::Bytes out;
  // Two header bytes and 32 for each id: two ids make 66 bytes.
  out.reserve(2 + codec::Oid::kSize * ids.size());
  out.push_back(codec::kFormatVersion);
  out.push_back(0);
  for (const codec::Oid& id : ids) out.insert(out.end(), id.begin(), id.end());
  return out;
}

namespace {

// The ids copied out a window at a time, each window let go once copied: a list staged on disk
// then costs memory once, as the ids it holds.
template <class Release>
std::expected<std::vector<codec::Oid>, std::string> decode_address_list_with(
    codec::ByteView bytes, const Release& release) {
  codec::ByteCursor in(bytes);
  if (auto header = in.read_format_header(); !header)
    return std::unexpected(wire_codec_text(header.error()));
  const codec::ByteView rest = in.rest();
  // Checked before any id is copied, so 33 bytes are refused outright instead of yielding one id.
  // Zero bytes pass and give an empty list.
  if (rest.size() % codec::Oid::kSize != 0)
    return std::unexpected(fmt::format(
        "address list must be a multiple of 32 bytes after the marker, got {}", rest.size()));
  // 1 MiB is a multiple of the 32-byte id size, so a full window holds 32768 whole ids and no id
  // straddles two windows.
  constexpr std::size_t kWindow = std::size_t{1} << 20;
  std::vector<codec::Oid> ids;
  ids.reserve(rest.size() / codec::Oid::kSize);
  for (std::size_t start = 0; start < rest.size(); start += kWindow) {
    const codec::ByteView window = rest.subspan(start, std::min(kWindow, rest.size() - start));
    // The length check above makes each slice exactly one id long, which is what lets the result
    // be dereferenced unchecked.
    for (std::size_t at = 0; at < window.size(); at += codec::Oid::kSize)
      ids.push_back(*codec::Oid::from_span(window.subspan(at, codec::Oid::kSize)));
    // Must follow the copy loop: after this call the window's bytes may be gone, and only ids
    // still holds them.
    release(window);
  }
  return ids;
}

}  // namespace

std::expected<std::vector<codec::Oid>, std::string> decode_address_list(codec::ByteView bytes) {
  // Nothing to let go for a plain view, so the release step is empty.
  return decode_address_list_with(bytes, [](codec::ByteView) {});
}

std::expected<std::vector<codec::Oid>, std::string> decode_address_answer(const AnswerBody& body) {
  return decode_address_list_with(body.view(),
                                  [&](codec::ByteView window) { body.release(window); });
}

NetResult<std::vector<codec::Oid>> parse_negotiate_body(codec::ByteView payload) {
  // There is no header or count to check against, so the length is the only test of this layout.
  if (payload.size() % codec::Oid::kSize != 0)
    return std::unexpected(NetError::http(
        fmt::format("negotiate body must be a multiple of 32 bytes, got {}", payload.size())));
  std::vector<codec::Oid> ids;
  ids.reserve(payload.size() / codec::Oid::kSize);
  for (std::size_t at = 0; at < payload.size(); at += codec::Oid::kSize)
    ids.push_back(*codec::Oid::from_span(payload.subspan(at, codec::Oid::kSize)));
  return ids;
}

codec::CodecResult<codec::Bytes> encode_fetch_request(std::span<const codec::Oid> haves,
                                                      std::span<const codec::Oid> wanted,
                                                      std::uint32_t depth) {
  // One have, no wanted ids and a depth of 5 come to 2 + 4 + 32 + 4 + 0 + 4 = 46 bytes; with depth
  // 0 it is 42.
  codec::ByteWriter out(2 + 4 + codec::Oid::kSize * haves.size() + 4 +
                        codec::Oid::kSize * wanted.size() + (depth != 0 ? 4 : 0));
  out.write_format_header();
  codec::write_id_list(out, haves);
  codec::write_id_list(out, wanted);
  // Zero is written as nothing at all: a reader of the older layout sees the request it knows.
  if (depth != 0) out.write_u32(depth);
  return std::move(out).finish();
}

NetResult<FetchRequest> decode_fetch_request(codec::ByteView payload) {
  codec::ByteCursor in(payload);
  if (auto header = in.read_format_header(); !header)
    return http_failure<FetchRequest>(header.error());
  FetchRequest request;
  // Haves come before wanted, as the encoder writes them. Swapped reads would still parse, with
  // the two lists exchanged.
  auto haves = codec::read_id_list(in);
  if (!haves) return http_failure<FetchRequest>(haves.error());
  request.haves = std::move(*haves);
  auto wanted = codec::read_id_list(in);
  if (!wanted) return http_failure<FetchRequest>(wanted.error());
  request.wanted = std::move(*wanted);
  // The field is recognised by the byte count alone. Four zero bytes are accepted too and mean the
  // same as leaving it out.
  if (in.remaining() == 4) {
    request.depth = *in.read_u32();
  } else if (in.remaining() != 0) {
    return std::unexpected(NetError::http(
        fmt::format("a /fetch body carries {} trailing byte(s) where the depth field is 4 or none",
                    in.remaining())));
  }
  return request;
}

codec::CodecResult<codec::Bytes> encode_byte_string_list(std::span<const codec::Bytes> items) {
  // The count, then a length and the bytes of each item: an empty item and "abc" need 4 + 4 + 7 =
  // 15 bytes. This layout has no format header.
  std::size_t size = 4;
  for (const codec::Bytes& item : items) size += 4 + item.size();
  codec::ByteWriter out(size);
  out.write_u32_len(items.size());
  for (const codec::Bytes& item : items) out.write_len_bytes(item);
  return std::move(out).finish();
}

codec::CodecResult<codec::Bytes> encode_grants_ack(std::span<const codec::Oid> grant_ids) {
  codec::ByteWriter out(2 + 4 + codec::Oid::kSize * grant_ids.size());
  out.write_format_header();
  codec::write_id_list(out, grant_ids);
  return std::move(out).finish();
}

NetResult<std::vector<codec::Oid>> decode_grants_ack(codec::ByteView payload) {
  codec::ByteCursor in(payload);
  auto header = in.read_format_header();
  // Uses the display text and not wire_codec_text, so a truncated ack keeps the "backend error: "
  // prefix that a truncated fetch lacks.
  if (!header) return std::unexpected(NetError::http(codec::codec_error_display(header.error())));
  auto ids = codec::read_id_list(in);
  if (!ids) return std::unexpected(NetError::http(codec::codec_error_display(ids.error())));
  return std::move(*ids);
}

// The digest covers the blob's raw bytes, so a grant encoded anew in any other way gets another
// id.
codec::Oid grant_id(codec::ByteView blob) {
  return codec::crypto::blake3(blob);
}

}  // namespace varn::net
