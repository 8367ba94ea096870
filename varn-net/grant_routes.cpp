#include "varn-net/grant_routes.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/clock.hpp"
#include "varn-net/gates.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {

namespace {

// The pull cursor a client signs: 17 bytes, the first 1.
constexpr std::size_t kPullCursorSize = 17;
constexpr std::uint8_t kPullCursorMark = 1;

RelayAnswer mailbox_text(std::string text) {
  return {200, std::string(kTextContentType), std::move(text)};
}

RelayAnswer mailbox_bytes(const codec::Bytes& bytes) {
  return {200, std::string(kBytesContentType), std::string(bytes.begin(), bytes.end())};
}

RelayAnswer mailbox_fault(const NetError& error) {
  return relay_error_answer(net_error_as_fault(error));
}

RelayAnswer mailbox_refusal(std::string text) {
  return relay_error_answer(RelayError::bad_request(std::move(text)));
}

void put_count(codec::Bytes& out, std::uint64_t value) {
  const auto low = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(low >> shift));
}

}  // namespace

RelayAnswer handle_grant(const RelayState& state, codec::ByteView body) {
  auto deposit = grant_deposit_gate(state.lists, body);
  if (!deposit) return relay_error_answer(deposit.error());
  auto bundle = codec::decode_bundle(deposit->signed_body.payload);
  if (!bundle || bundle->kind() != codec::BundleKind::SealedKeyGrant)
    return mailbox_refusal("not a sealed-grant frame (tag 3)");
  // Kept whole and handed on as sent: bytes past the grant's end would reach its recipient.
  if (auto exact = codec::decode_bundle_exact(deposit->signed_body.payload); !exact)
    return mailbox_refusal(
        fmt::format("a sealed-grant frame (tag 3) is one bundle and nothing "
                    "more, and this one is not: {}",
                    codec::codec_error_display(exact.error())));
  const std::uint64_t reveal_at = std::get<codec::SealedKeyGrant>(bundle->fields).granted_at;
  auto deposited = deposit_grant(*state.mailbox, codec::hex_encode(deposit->recipient),
                                 deposit->envelope, reveal_at);
  if (!deposited) return mailbox_fault(deposited.error());
  return mailbox_text("deposited");
}

// An envelope its signer made for another request (a grant it deposited, which the recipient
// holds, above all) must not open the signer's mailbox: each route takes only the payload its
// own request signs.
RelayAnswer handle_pull_grants(const RelayState& state, codec::ByteView body) {
  auto gated = mailbox_gate(body);
  if (!gated) return relay_error_answer(gated.error());
  if (gated->payload.size() != kPullCursorSize || gated->payload[0] != kPullCursorMark)
    return mailbox_refusal(
        "a /pull-grants request signs a 17-byte grant cursor that begins with byte 1, and this "
        "one does not — an envelope its signer made for another request does not open a "
        "mailbox");
  // A timed grant opens an embargo, so whether it is due is read off the clock that judges
  // opening: in the build users run, a relay started with VARN_CLOCK set must not release early.
  auto blobs = pull_grants(*state.mailbox, codec::hex_encode(gated->signer), core::opening_secs());
  if (!blobs) return mailbox_fault(blobs.error());
  auto list = encode_byte_string_list(*blobs);
  if (!list) return mailbox_fault(NetError::io(codec::codec_error_display(list.error())));
  return mailbox_bytes(*list);
}

RelayAnswer handle_grants_peek(const RelayState& state, codec::ByteView body) {
  auto gated = mailbox_gate(body);
  if (!gated) return relay_error_answer(gated.error());
  if (!gated->payload.empty())
    return mailbox_refusal(fmt::format(
        "a /grants/peek request signs an empty payload, and this one signs {} byte(s) — an "
        "envelope its signer made for another request does not open a mailbox",
        gated->payload.size()));
  auto counts = peek_grants(*state.mailbox, codec::hex_encode(gated->signer), core::opening_secs());
  if (!counts) return mailbox_fault(counts.error());
  codec::Bytes out;
  put_count(out, counts->waiting);
  put_count(out, counts->self_grants);
  return mailbox_bytes(out);
}

RelayAnswer handle_grants_ack(const RelayState& state, codec::ByteView body) {
  auto gated = mailbox_gate(body);
  if (!gated) return relay_error_answer(gated.error());
  auto ids = decode_grants_ack(gated->payload);
  if (!ids) return relay_error_answer(net_error_as_bad_request(ids.error()));
  std::vector<std::string> names;
  names.reserve(ids->size());
  for (const codec::Oid& id : *ids) names.push_back(codec::hex_encode(id));
  auto dropped = ack_grants(*state.mailbox, codec::hex_encode(gated->signer), names);
  if (!dropped) return mailbox_fault(dropped.error());
  return mailbox_text(fmt::format("acked {}", *dropped));
}

}  // namespace varn::net
