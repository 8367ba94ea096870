#pragma once
// The provenance trailers at the end of the git mirror's commit messages: the lines that name the
// change version a commit carries, how a message's trailer block is found, read, stripped and
// extended. Pure text: no repository, no file. Messages read back come from git, which anyone
// with push access to the mirror writes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::core {

inline constexpr std::string_view kTrailerChangeId = "Varn-Change-Id";
inline constexpr std::string_view kTrailerAuthor = "Varn-Author";
inline constexpr std::string_view kTrailerSignature = "Varn-Signature";
inline constexpr std::string_view kTrailerPredecessors = "Varn-Predecessors";
inline constexpr std::string_view kTrailerProvisional = "Varn-Provisional";
inline constexpr std::string_view kTrailerGitAuthor = "Git-Author";

struct Trailer {
  std::string key;
  std::string value;
  bool operator==(const Trailer&) const = default;
};

// The trailer lines of the message (untrimmed, a carriage return ending a line removed), in
// message order: the last paragraph, when every line of it is "<key>:..." with a key of ASCII
// letters, digits and hyphens and the message holds more than that paragraph. Otherwise none.
std::vector<std::string> trailer_block(std::string_view message);

// The value (trimmed) of the first trailer line whose key is exactly `key`.
std::optional<std::string> trailer_value(std::string_view message, std::string_view key);

// The message without its trailer block and the blank lines before it; a message without one is
// only trimmed of trailing white space.
std::string strip_trailers(std::string_view message);

// The message, trimmed of trailing white space, with the trailers as its trailer block: they
// continue a block the message already ends in, otherwise one blank line comes first.
std::string append_trailers(std::string_view message, std::span<const Trailer> trailers);

// A "Varn-Change-Id" value as a version id: exactly 64 hex digits, either case.
std::optional<codec::Oid> parse_version_hex(std::string_view text);

// The description with every line of its trailer block whose key begins with "Varn-" (in any
// letter case) removed; other trailers, and everything before the block, stay byte for byte. A
// description's own trailers would otherwise be read before the ones the mirror appends, naming
// another version or marking the commit provisional. A block left empty goes with the blank
// lines before it.
std::string drop_varn_trailers(std::string_view description);

// The trailers of a signed line commit on the mirror's `main`, in order: the version id, then the
// author key, the signature and the predecessors when the version has them.
std::vector<Trailer> signed_line_trailers(const codec::Oid& version,
                                          const std::optional<codec::PublicKey>& author,
                                          const std::optional<codec::Signature>& signature,
                                          std::span<const codec::Oid> predecessors);

// The trailers of a provisional review commit: the version id, "Varn-Provisional: true", then the
// author key when the version has one.
std::vector<Trailer> provisional_review_trailers(const codec::Oid& version,
                                                 const std::optional<codec::PublicKey>& author);

}  // namespace varn::core
