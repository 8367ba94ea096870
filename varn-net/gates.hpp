#pragma once
// Who may call which relay route, decided from the request body alone before any store work: the
// caller is the key that signed the body, compared with the route's list. Every gate answers
// what the handler reads next, or the refusal to answer at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/allowlists.hpp"
#include "varn-net/relay_error.hpp"
#include "varn-net/routes.hpp"

namespace varn::net {

enum class AccessClass : std::uint8_t { kPublic, kRead, kPush, kGrantDeposit, kMailbox };

// The class of each route a relay mounts; none for the forge and runner routes.
std::optional<AccessClass> route_access_class(Route route);

inline constexpr std::string_view kReadListText =
    "this relay's push allowlist, which gates its reads too";
inline constexpr std::string_view kPushListText = "this relay's push allowlist";
inline constexpr std::string_view kGrantListText = "this relay's grant allowlist";

struct SignedBody {
  codec::PublicKey signer;
  codec::ByteView payload;  // a view into the body
};

// Opens the body as a signed envelope: a failure is 401 with the envelope's own text ("envelope
// too short: need at least 97 bytes", "envelope version {v} not supported", "signature
// verification failed"); a good signature by a key outside a non-empty list is 403 naming that
// key, so a stranger learns it was recognised and refused rather than that it signed badly.
std::expected<SignedBody, RelayError> verify_signed_body(codec::ByteView body,
                                                         std::span<const codec::PublicKey> list,
                                                         std::string_view list_text);

// The read routes: an open relay hands over the whole body unread (it takes unsigned reads);
// otherwise the body must be signed by a key on the push list, and its payload is handed over.
// A bad envelope is 401 with the text that tells an older client its reads are now signed.
std::expected<codec::ByteView, RelayError> read_gate(std::span<const codec::PublicKey> push,
                                                     codec::ByteView body);

// `/stow`: a valid envelope always, even on an open relay, from a listed key when there is a list.
std::expected<SignedBody, RelayError> push_gate(const Allowlists& lists, codec::ByteView body);

// `/grant`: the recipient's 32-byte key, then an envelope checked against the grant list (the
// push list when none was given). A body under 32 bytes is 400.
struct GrantDeposit {
  codec::PublicKey recipient;
  codec::ByteView envelope;  // the body after the recipient key
  SignedBody signed_body;
};
std::expected<GrantDeposit, RelayError> grant_deposit_gate(const Allowlists& lists,
                                                           codec::ByteView body);

// The mailbox routes: any valid signature; the signer is whose mailbox is served.
std::expected<SignedBody, RelayError> mailbox_gate(codec::ByteView body);

}  // namespace varn::net
