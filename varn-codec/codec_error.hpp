#pragma once
// The one error of the codec and of the engine beneath the verbs. Its display text is what users
// read, so it is part of the program's contract.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::codec {

enum class CodecErrorKind : std::uint8_t {
  NotFound = 0,
  HeldUnreadable = 1,
  Unauthorized = 2,
  Embargoed = 3,
  Expired = 4,
  UnsupportedFormat = 5,
  BadChangeSignature = 6,
  Demotion = 7,
  MisSeal = 8,
  Lockout = 9,
  MalformedAttrs = 10,
  Publish = 11,
  SealWip = 12,
  CustodyLocked = 13,
  Backend = 14,
};

namespace codec_errors {
struct NotFound {
  Oid oid;
  bool operator==(const NotFound&) const = default;
};
struct HeldUnreadable {
  Oid oid;
  bool operator==(const HeldUnreadable&) const = default;
};
struct Unauthorized {
  Oid oid;
  bool operator==(const Unauthorized&) const = default;
};
struct Embargoed {
  std::uint64_t reveal_at;
  bool operator==(const Embargoed&) const = default;
};
struct Expired {
  std::uint64_t expires_at;
  bool operator==(const Expired&) const = default;
};
struct UnsupportedFormat {
  std::uint8_t found;
  std::uint8_t supported;
  // The stored file that carries the version, when it is one: the display then names it, since a
  // version past what this build reads is either a newer varn's or a damaged byte.
  std::string file;
  bool operator==(const UnsupportedFormat&) const = default;
};
struct BadChangeSignature {
  Oid version_id;
  bool operator==(const BadChangeSignature&) const = default;
};
struct Demotion {
  std::vector<std::string> paths;
  // Filled when the bytes of each path arrived from another one (a move, a copy): per path, the
  // path that records them under the stricter seal. Nothing records a consent given earlier, so
  // the refusal names the exact flags that record them.
  std::vector<std::string> carried_from;
  // The directory the user runs the verb from, below the root ("" at the root, "/"-separated):
  // `--allow-demote` reads its path from there, so the flags the refusal suggests do too.
  std::string from_dir;
  bool operator==(const Demotion&) const = default;
};
struct MisSeal {
  std::vector<std::string> paths;
  bool operator==(const MisSeal&) const = default;
};
struct Lockout {
  std::vector<std::string> paths;
  std::string identity;
  bool operator==(const Lockout&) const = default;
};
struct MalformedAttrs {
  std::vector<std::string> lines;
  bool operator==(const MalformedAttrs&) const = default;
};
struct Publish {
  std::vector<std::string> paths;
  bool operator==(const Publish&) const = default;
};
struct SealWip {
  std::string subject;
  std::string verb;
  bool operator==(const SealWip&) const = default;
};
struct CustodyLocked {
  bool operator==(const CustodyLocked&) const = default;
};
struct Backend {
  std::string message;
  bool operator==(const Backend&) const = default;
};
}  // namespace codec_errors

class CodecError {
 public:
  // The alternatives are in kind order, so index() is the kind.
  using Payload =
      std::variant<codec_errors::NotFound, codec_errors::HeldUnreadable, codec_errors::Unauthorized,
                   codec_errors::Embargoed, codec_errors::Expired, codec_errors::UnsupportedFormat,
                   codec_errors::BadChangeSignature, codec_errors::Demotion, codec_errors::MisSeal,
                   codec_errors::Lockout, codec_errors::MalformedAttrs, codec_errors::Publish,
                   codec_errors::SealWip, codec_errors::CustodyLocked, codec_errors::Backend>;

  template <class T>
  requires std::is_constructible_v<Payload, T&&> CodecError(T&& payload)
      : payload_(std::forward<T>(payload)) {}

  static CodecError not_found(const Oid& oid) { return codec_errors::NotFound{oid}; }
  static CodecError held_unreadable(const Oid& oid) { return codec_errors::HeldUnreadable{oid}; }
  static CodecError unauthorized(const Oid& oid) { return codec_errors::Unauthorized{oid}; }
  static CodecError embargoed(std::uint64_t reveal_at) {
    return codec_errors::Embargoed{reveal_at};
  }
  static CodecError expired(std::uint64_t at) { return codec_errors::Expired{at}; }
  static CodecError unsupported_format(std::uint8_t found, std::uint8_t supported) {
    return codec_errors::UnsupportedFormat{found, supported, {}};
  }
  static CodecError bad_change_signature(const Oid& version_id) {
    return codec_errors::BadChangeSignature{version_id};
  }
  static CodecError custody_locked() { return codec_errors::CustodyLocked{}; }
  static CodecError backend(std::string message) {
    return codec_errors::Backend{std::move(message)};
  }

  CodecErrorKind kind() const { return static_cast<CodecErrorKind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // The payload of one kind, or null when the error is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  // The text of a Backend error; empty for every other kind.
  std::string_view backend_message() const;

  bool operator==(const CodecError&) const = default;

 private:
  Payload payload_;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// What the program shows for the error.
std::string codec_error_display(const CodecError& error);

// A text quoted the way a structured debug dump quotes it: double quotes around it, backslash
// escapes inside for the quote and the backslash, control characters (C1 ones included) and the
// two line separators written as escapes, and a byte that is not UTF-8 as \x{..}, so one text
// always gives one quoted form.
std::string debug_quote(std::string_view text);
// The structured form printed when a broken invariant stops the program.
std::string codec_error_debug(const CodecError& error);
// The kind's name as in the kind table ("NotFound", ...).
std::string_view codec_error_kind_name(CodecErrorKind kind);
// The snake_case code a command-line error carries for the kind ("not_found", ...).
std::string_view codec_error_code(const CodecError& error);

}  // namespace varn::codec
