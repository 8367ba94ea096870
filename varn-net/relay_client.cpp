/*
 * Turns a relay's HTTP routes into typed calls: a function builds its request body, sends it, and
 * decodes the answer or passes the error on. Bodies that must prove who sends them go through
 * envelope_of, and the read routes choose between signed and unsigned in signed_or_plain. The
 * shared path is send, status check, body read, in that order; client_pull_grants takes it apart
 * because it has to see a 400 before the check turns it into an error. client_stow alone asks for
 * the host's format before it posts. Decoder errors are wrapped as HTTP errors, and no state is
 * kept here between calls.
 */
#include "varn-net/relay_client.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-net/format_check.hpp"
#include "varn-net/grant_list.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {

namespace {

// The format check's question: short, so a host that cannot answer delays a push by seconds.
constexpr Nanos kFormatCheckDeadline = std::chrono::seconds(5);

// Fixes the host kind to relay for the calls that take no kind. Stow, grant and pull-grants call
// route_request with the caller's kind instead, so a forge's failures are worded as a forge's.
RouteCall relay_call_for(std::string_view url, Route route) {
  return route_request(HostKind::kRelay, url, route);
}

// The signature covers the payload alone and travels with the public key in front of it. That
// costs 97 bytes: a 66-byte address list goes out signed as 163 bytes.
codec::Bytes envelope_of(const codec::IdentityKeypair& identity, codec::ByteView payload) {
  return codec::build_envelope(identity.public_key, identity.sign(payload), payload);
}

// Takes the send's result as it is, so a failed send passes straight through. The status is
// checked before the body is read, which keeps a rejection's text from reaching a decoder as if it
// were the answer.
NetResult<AnswerBody> checked_body(NetResult<RouteAnswer> answer, const RouteCall& call) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return read_route_answer(*checked, call);
}

// Send, check the status, read the whole body.
NetResult<AnswerBody> post_and_read(const RouteCall& call, codec::ByteView body, AnswerKind kind) {
  return checked_body(send_route_request(call, body, kind), call);
}

// Shared by offer and wants, which differ only in their route. The decoder reports plain text, so
// its error is wrapped here to leave callers one error type.
NetResult<std::vector<codec::Oid>> post_for_addresses(std::string_view url, Route route,
                                                      std::span<const codec::Oid> ids,
                                                      const codec::IdentityKeypair* signer) {
  const RouteCall call = relay_call_for(url, route);
  auto body =
      post_and_read(call, signed_or_plain(signer, encode_address_list(ids)), AnswerKind::kList);
  if (!body) return std::unexpected(std::move(body.error()));
  auto ids_back = decode_address_answer(*body);
  if (!ids_back) return std::unexpected(NetError::http(std::move(ids_back.error())));
  return std::move(*ids_back);
}

}  // namespace

// client_pull_grants signs these bytes both when the caller has no cursor and when a host answers
// 400 to the caller's one.
codec::Bytes initial_grant_cursor() {
  codec::Bytes cursor(17, 0);
  cursor[0] = 0x01;
  return cursor;
}

// An absent time-out is handed on as such, which leaves the limit to get_route.
NetResult<RelayInfo> client_info(std::string_view url, std::optional<Nanos> caller_timeout) {
  const RouteCall call = relay_call_for(url, Route::kInfo);
  auto body = get_route(call, caller_timeout);
  if (!body) return std::unexpected(std::move(body.error()));
  auto info = read_relay_info(codec::as_text(*body));
  if (!info)
    return std::unexpected(
        NetError::http("malformed /info response (is this a varn relay?): " + info.error()));
  return std::move(*info);
}

// Exactly one of the three fields is set on return. It does not build on client_info, because that
// folds an unreadable answer and a failed request into the same NetError.
InfoProbe probe_info(std::string_view url) {
  InfoProbe probe;
  auto body = get_route(relay_call_for(url, Route::kInfo), std::nullopt);
  if (!body) {
    probe.error = std::move(body.error());
    return probe;
  }
  auto info = read_relay_info(codec::as_text(*body));
  if (!info) {
    probe.not_relay = std::move(info.error());
    return probe;
  }
  probe.info = std::move(*info);
  return probe;
}

NetResult<RelayInfo> client_info_default(std::string_view url) {
  return client_info(url, std::nullopt);
}

NetResult<RelayInfo> client_info_within(std::string_view url, Nanos caller_timeout) {
  return client_info(url, caller_timeout);
}

// Hands the check a way to ask rather than an answer, so the check decides whether a request is
// made at all: a host already verified is not asked again.
FormatCheck check_format_version(std::string_view url) {
  return check_format_version_with(
      url, [](std::string_view asked) { return client_info_within(asked, kFormatCheckDeadline); });
}

NetResult<StowResult> client_stow(HostKind kind, std::string_view url,
                                  const codec::IdentityKeypair& identity, codec::ByteView bundle) {
  FormatCheck check = check_format_version(url);
  // Must come before the post: a host whose format is refused never receives the bundle.
  if (auto* refusal = std::get_if<NetError>(&check)) return std::unexpected(std::move(*refusal));
  StowResult result;
  // A passed check may still carry a reason, for instance that the host could not be reached; the
  // push goes on and the caller gets the reason with the report. If the post then fails, only the
  // post's error comes back.
  result.skip_reason = std::move(std::get<FormatPassed>(check).skip_reason);
  const RouteCall call = route_request(kind, url, Route::kStow);
  auto body = post_and_read(call, envelope_of(identity, bundle), AnswerKind::kJson);
  if (!body) return std::unexpected(std::move(body.error()));
  // The upload is done once the status was accepted; a report that does not read says nothing.
  result.report = read_stow_report(codec::as_text(body->view())).value_or(StowReport{});
  return result;
}

// A null signer means an unsigned request. The plain case copies the payload so that both branches
// return bytes the caller owns.
codec::Bytes signed_or_plain(const codec::IdentityKeypair* signer, codec::ByteView payload) {
  if (signer != nullptr) return envelope_of(*signer, payload);
  return codec::Bytes(payload.begin(), payload.end());
}

// The ids carry no marker or count, unlike the lists of offer and wants: two ids of 32 bytes make
// a payload of exactly 64, and no ids make an empty one.
NetResult<AnswerBody> client_negotiate(std::string_view url, std::span<const codec::Oid> haves,
                                       const codec::IdentityKeypair* signer) {
  codec::Bytes payload;
  payload.reserve(haves.size() * codec::Oid{}.size());
  for (const codec::Oid& id : haves) payload.insert(payload.end(), id.begin(), id.end());
  return post_and_read(relay_call_for(url, Route::kNegotiate), signed_or_plain(signer, payload),
                       AnswerKind::kBundle);
}

NetResult<AnswerBody> client_negotiate_default(std::string_view url,
                                               std::span<const codec::Oid> haves) {
  return client_negotiate(url, haves, nullptr);
}

NetResult<std::vector<codec::Oid>> client_offer(std::string_view url,
                                                std::span<const codec::Oid> haves,
                                                const codec::IdentityKeypair* signer) {
  return post_for_addresses(url, Route::kOffer, haves, signer);
}

NetResult<std::vector<codec::Oid>> client_wants(std::string_view url,
                                                std::span<const codec::Oid> addresses,
                                                const codec::IdentityKeypair* signer) {
  return post_for_addresses(url, Route::kWants, addresses, signer);
}

NetResult<AnswerBody> client_fetch(std::string_view url, std::span<const codec::Oid> haves,
                                   std::span<const codec::Oid> wanted, std::uint32_t depth,
                                   const codec::IdentityKeypair* signer) {
  // Encoding can fail, and does so before anything is sent.
  auto payload = encode_fetch_request(haves, wanted, depth);
  if (!payload) return std::unexpected(codec_error_as_http(payload.error()));
  return post_and_read(relay_call_for(url, Route::kFetch), signed_or_plain(signer, *payload),
                       AnswerKind::kBundle);
}

// Returns a variant instead of a NetResult so the caller can tell a host that was not reached from
// one whose answer was bad. An answer that does not decode counts as the second, with the error
// already rendered as display text.
HavesOutcome client_haves(std::string_view url, const codec::IdentityKeypair* signer) {
  PostOutcome posted = post_route_bytes(relay_call_for(url, Route::kHaves),
                                        signed_or_plain(signer, {}), AnswerKind::kList);
  if (auto* unreachable = std::get_if<PostUnreachable>(&posted)) return std::move(*unreachable);
  if (auto* failed = std::get_if<PostFailed>(&posted)) return std::move(*failed);
  auto heads = decode_address_answer(std::get<AnswerBody>(posted));
  if (!heads) return PostFailed{net_error_display(NetError::http(std::move(heads.error())))};
  return std::move(*heads);
}

NetResult<void> client_grant(HostKind kind, std::string_view url,
                             const codec::IdentityKeypair* forge_signer,
                             const codec::PublicKey& recipient, codec::ByteView grant) {
  codec::Bytes body;
  // Each branch uses only its own key: the forge's ignores recipient, the relay's ignores
  // forge_signer. For an 11-byte grant the forge gets 97 + 11 = 108 bytes, the relay 32 + 11 = 43.
  if (kind == HostKind::kForge) {
    if (forge_signer == nullptr)
      return std::unexpected(NetError::http("a grant sent to a forge must be signed"));
    body = envelope_of(*forge_signer, grant);
  } else {
    body.reserve(recipient.size() + grant.size());
    body.insert(body.end(), recipient.begin(), recipient.end());
    body.insert(body.end(), grant.begin(), grant.end());
  }
  return post_route_checked(route_request(kind, url, Route::kGrant), body);
}

NetResult<PulledGrants> client_pull_grants(HostKind kind, std::string_view url,
                                           const codec::IdentityKeypair& identity,
                                           std::optional<codec::ByteView> cursor) {
  const RouteCall call = route_request(kind, url, Route::kPullGrants);
  // Held in a local because the request may only view these bytes, and the retry below signs them
  // again.
  const codec::Bytes initial = initial_grant_cursor();
  auto answer = send_route_request(call, envelope_of(identity, cursor ? *cursor : initial),
                                   AnswerKind::kList);
  bool fell_back = false;
  // A host that no longer knows the cursor it handed out is asked once more from the start.
  if (cursor && answer && answer->status() == 400) {
    // Replaces the first answer, so the check below judges the second one alone; another 400 is
    // then an ordinary failure and there is no third request. Without a caller's cursor there is
    // no retry, since the first request already began at the start.
    answer = send_route_request(call, envelope_of(identity, initial), AnswerKind::kList);
    fell_back = true;
  }
  auto body = checked_body(std::move(answer), call);
  if (!body) return std::unexpected(std::move(body.error()));
  auto list = decode_grant_list(body->view(), kMaxGrantCursorBytes);
  if (!list) return std::unexpected(NetError::http(std::move(list.error())));
  // Has to follow the decode, the last step that reads the body; from here on the blobs and the
  // cursor come from list.
  body->release(body->view());
  PulledGrants pulled;
  pulled.blobs = std::move(list->blobs);
  // A cursor is kept on disk and sent back whole on the next pull: one past any cursor's size is
  // no cursor, and keeping it would make every later pull too large to be taken.
  if (list->rest_size > kMaxGrantCursorBytes) {
    return std::unexpected(NetError::http(fmt::format(
        "{} answered /pull-grants with a cursor of {} bytes, more than the {} a cursor may hold — "
        "nothing it sent was taken",
        codec::cage_control_chars(url_for_display(url)), list->rest_size, kMaxGrantCursorBytes)));
  }
  // No trailing bytes leave the cursor absent rather than present and empty.
  if (!list->rest.empty()) pulled.cursor = std::move(list->rest);
  // True when the pull began at the start, by choice or by fallback, and also when the host gave
  // no cursor back. A pull with a cursor, answered 200 with a new one, is the only case that gives
  // false.
  pulled.full_scan = !cursor || fell_back || !pulled.cursor;
  return pulled;
}

NetResult<PeekCounts> client_grants_peek(std::string_view url,
                                         const codec::IdentityKeypair& identity) {
  auto body = post_and_read(relay_call_for(url, Route::kGrantsPeek), envelope_of(identity, {}),
                            AnswerKind::kJson);
  if (!body) return std::unexpected(std::move(body.error()));
  // Too few bytes fail here, as 3 do. Answers of 5 or 9 bytes get through the decoder, which is
  // why the size is checked again below.
  auto counts = decode_peek_counts(body->view());
  if (!counts) return std::unexpected(NetError::http(std::move(counts.error())));
  // A count with stray bytes beside it, or a part larger than its whole, is not what a relay
  // sends: showing it would pass a misread for the mailbox's state.
  if (body->size() != 4 && body->size() != 8) {
    return std::unexpected(NetError::http(fmt::format(
        "{} answered /grants/peek with {} bytes, and a count of pending grants is 4 or 8",
        codec::cage_control_chars(url_for_display(url)), body->size())));
  }
  // An absent self-grant count stands as 0 and passes. Equal counts pass too: 2 of 2 is fine, 2 of
  // 1 is refused.
  if (counts->self_grants.value_or(0) > counts->total) {
    return std::unexpected(NetError::http(fmt::format(
        "{} answered /grants/peek with {} self-grant(s) among {} pending grant(s) — "
        "more than it counts in all",
        codec::cage_control_chars(url_for_display(url)), *counts->self_grants, counts->total)));
  }
  return PeekCounts{counts->total, counts->self_grants};
}

NetResult<void> client_grants_ack(std::string_view url, const codec::IdentityKeypair& identity,
                                  std::span<const codec::Bytes> blobs) {
  // Success without a request, so callers may pass on whatever a pull returned.
  if (blobs.empty()) return {};
  std::vector<codec::Oid> ids;
  ids.reserve(blobs.size());
  // The ids are computed from the blobs' bytes, so the blobs must be passed exactly as they were
  // pulled.
  for (const codec::Bytes& blob : blobs) ids.push_back(grant_id(blob));
  auto payload = encode_grants_ack(ids);
  if (!payload) return std::unexpected(codec_error_as_http(payload.error()));
  return post_route_checked(relay_call_for(url, Route::kGrantsAck),
                            envelope_of(identity, *payload));
}

}  // namespace varn::net
