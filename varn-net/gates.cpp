/*
 * Decides whether a relay request may go on, using its body and the configured key lists. Bodies
 * that need a signature go through one helper, which opens the envelope and then looks for the
 * signer in the list; the public gates differ in which list they pass, what they strip first and
 * how they word a refusal. Failure stays in a private form until a gate turns it into a 401 or a
 * 403, which lets the read gate put its own text around the envelope's. The payloads handed back
 * are views, so the request body must outlive the result.
 */
#include "varn-net/gates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/signed_envelope.hpp"

namespace varn::net {

namespace {

// The envelope error's display text. The envelope is opened with an empty list and the signer
// compared here: the codec reports a signer off its list as a forged signature, and a caller
// must be told 403 (who you are is not admitted), not 401 (you did not sign).
std::string envelope_failure_text(const codec::EnvelopeError& error) {
  // `BadSignature` leaves the switch for the final return, which also gives text for a kind
  // outside the listed cases.
  switch (error.kind) {
    case codec::EnvelopeFailure::TooShort:
      return fmt::format("envelope too short: need at least {} bytes",
                         codec::kSignedEnvelopeHeaderSize);
    case codec::EnvelopeFailure::UnsupportedVersion:
      return fmt::format("envelope version {} not supported", error.version);
    case codec::EnvelopeFailure::BadSignature:
      break;
  }
  return "signature verification failed";
}

// `unverified` says which other field counts: the text when true, the signer when false. Reading
// the signer of an unverified failure would give a default key, not the caller's.
struct GateFailure {
  bool unverified = false;
  std::string envelope_text;  // when unverified
  codec::PublicKey signer;    // when not allowed
};

std::expected<SignedBody, GateFailure> open_and_check(codec::ByteView body,
                                                      std::span<const codec::PublicKey> list) {
  auto opened = codec::open_envelope(body, {});
  if (!opened) return std::unexpected(GateFailure{true, envelope_failure_text(opened.error()), {}});
  // An empty list means no restriction, so a valid signature by any key gets past this line. The
  // search comes after the envelope is opened because only then is the signer proven.
  if (!list.empty() && std::find(list.begin(), list.end(), opened->signer) == list.end())
    return std::unexpected(GateFailure{false, {}, opened->signer});
  return SignedBody{opened->signer, opened->payload};
}

}  // namespace

std::optional<AccessClass> route_access_class(Route route) {
  switch (route) {
    case Route::kInfo:
      return AccessClass::kPublic;
    case Route::kStow:
      return AccessClass::kPush;
    case Route::kNegotiate:
    case Route::kOffer:
    case Route::kFetch:
    case Route::kWants:
    case Route::kHaves:
      return AccessClass::kRead;
    case Route::kGrant:
      return AccessClass::kGrantDeposit;
    case Route::kPullGrants:
    case Route::kGrantsPeek:
    case Route::kGrantsAck:
      return AccessClass::kMailbox;
    // A route added without a case here falls through to no class instead of a compile error.
    default:
      return std::nullopt;
  }
}

std::expected<SignedBody, RelayError> verify_signed_body(codec::ByteView body,
                                                         std::span<const codec::PublicKey> list,
                                                         std::string_view list_text) {
  auto checked = open_and_check(body, list);
  if (checked) return *checked;
  if (checked.error().unverified)
    return std::unexpected(RelayError::unverified(std::move(checked.error().envelope_text)));
  return std::unexpected(RelayError::not_allowed(checked.error().signer, list_text));
}

std::expected<codec::ByteView, RelayError> read_gate(std::span<const codec::PublicKey> push,
                                                     codec::ByteView body) {
  // On an open relay even a signed body is returned whole, with its envelope still around the
  // payload; only the listed path below unwraps it.
  if (push.empty()) return body;
  auto checked = open_and_check(body, push);
  if (checked) return checked->payload;
  // The helper is called directly, not through `verify_signed_body`, because the 401 text embeds
  // the bare envelope reason, while a 403 needs no such wrapping.
  if (!checked.error().unverified)
    return std::unexpected(RelayError::not_allowed(checked.error().signer, kReadListText));
  return std::unexpected(RelayError::unverified(fmt::format(
      "this relay authenticates its reads (#2389): a read must be an envelope signed by a key on "
      "its allowlist, and this request did not verify ({}). A varn client older than that sends "
      "its reads unsigned — upgrade varn; `varn remote info <name>` shows the relay's `/info`, "
      "which says so and lists the keys it admits",
      checked.error().envelope_text)));
}

std::expected<SignedBody, RelayError> push_gate(const Allowlists& lists, codec::ByteView body) {
  return verify_signed_body(body, lists.push, kPushListText);
}

std::expected<GrantDeposit, RelayError> grant_deposit_gate(const Allowlists& lists,
                                                           codec::ByteView body) {
  // This check must come first: `first`, `subspan` and the dereference of `from_span` all rely on
  // 32 bytes being there. Exactly 32 bytes pass it and leave an empty envelope, which is then
  // refused as too short with 401.
  if (body.size() < codec::PublicKey::kSize)
    return std::unexpected(
        RelayError::bad_request("body too short: expected a 32-byte recipient pubkey (ADR 0015)"));
  const codec::PublicKey recipient = *codec::PublicKey::from_span(body.first(32));
  const codec::ByteView envelope = body.subspan(codec::PublicKey::kSize);
  auto checked = verify_signed_body(envelope, lists.effective_grant(), kGrantListText);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return GrantDeposit{recipient, envelope, *checked};
}

std::expected<SignedBody, RelayError> mailbox_gate(codec::ByteView body) {
  // With an empty list the 403 branch can't be reached, so the empty list text is not shown to
  // anyone.
  return verify_signed_body(body, {}, {});
}

}  // namespace varn::net
