#pragma once
// What the forge view asks of one version before it may show a forge's ticket changes: the paths
// the version changes against its parents, which of them lie outside `tickets`, who signed it, the
// ticket paths two manifests disagree on, and the text form of a list of trusted keys. Only the
// presence of a signature is looked at here: every node that reached the graph from outside was
// verified when it was applied.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-ticket/load.hpp"

namespace varn::ticket {

enum class SignerClass : std::uint8_t {
  kTrusted = 0,    // held, author key and signature present, the key trusted
  kUntrusted = 1,  // author key and signature present, the key not trusted
  kUnsigned = 2,   // held, but without an author key or a signature
  kMissing = 3,    // not held
};

// A version that needs the caller's attention.
struct ForgeVersionReport {
  std::vector<std::string> outside;  // changed paths not under `tickets`, in path order
  codec::Oid version{};
  SignerClass signer = SignerClass::kMissing;
  bool operator==(const ForgeVersionReport&) const = default;
};

// The paths the version changes against its parents, in path order, each once; empty when the
// graph has no manifest for it.
std::vector<std::string> changed_paths(const core::Engine& engine, const codec::Oid& version);

// The same list without the paths under `tickets`, order kept.
std::vector<std::string> drop_ticket_paths(std::vector<std::string> paths);

// Nothing for a trusted version that changes nothing outside `tickets`; a report otherwise.
std::optional<ForgeVersionReport> classify_forge_version(const core::Engine& engine,
                                                         const std::set<codec::PublicKey>& trusted,
                                                         const codec::Oid& version);

// The entries of A under `tickets` whose entry differs from B's (missing there, another address,
// another visibility), in A's path order, each with A's address.
std::vector<TicketEntry> ticket_paths_changed(const codec::ManifestMap& a,
                                              const codec::ManifestMap& b);

// The 32-byte keys written as 64 hex digits apart by white space, in text order; nothing when any
// word is not such a key. An empty or blank text is an empty list.
std::optional<std::vector<codec::PublicKey>> parse_key_list(std::string_view text);

}  // namespace varn::ticket
