#pragma once
// The refusal of a relay handler: its HTTP status and the plain text the caller reads.

#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

inline constexpr std::string_view kRelayErrorContentType = "text/plain; charset=utf-8";

struct RelayError {
  enum class Kind { kUnverified, kNotAllowed, kBadRequest, kFault } kind = Kind::kFault;
  std::string message;      // kUnverified, kBadRequest, kFault: the text answered
  codec::PublicKey signer;  // kNotAllowed: the key the list does not hold
  std::string list_text;    // kNotAllowed: the list's name

  static RelayError unverified(std::string text) {
    return {Kind::kUnverified, std::move(text), {}, {}};
  }
  static RelayError not_allowed(const codec::PublicKey& key, std::string_view list) {
    return {Kind::kNotAllowed, {}, key, std::string(list)};
  }
  static RelayError bad_request(std::string text) {
    return {Kind::kBadRequest, std::move(text), {}, {}};
  }
  static RelayError fault(std::string text) { return {Kind::kFault, std::move(text), {}, {}}; }
  bool operator==(const RelayError&) const = default;
};

// 401, 403, 400 or 500.
int relay_error_status(const RelayError& error);
// The message; for kNotAllowed "{key} is not on {list text} (GET /info lists it)", the key in 64
// lower-case hex digits.
std::string relay_error_display(const RelayError& error);

// A store's or payload reader's failure answered with its display text, prefix included: 400 for
// what the request got wrong, 500 for what the relay failed at.
RelayError net_error_as_bad_request(const NetError& error);
RelayError net_error_as_fault(const NetError& error);

}  // namespace varn::net
