#pragma once
// Re-sealing one path's current content under a fresh key: `migrate` changes its visibility,
// `maroon` takes one identity out of its future readers (and, hard, signs a revocation for that
// identity's repository). Both record the new content as a version on top of every head and build
// a targeted grant bundle for each remaining holder: the re-grant wave. Nothing here persists;
// the verb signs the version and persists the position once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// One bundle of a re-grant wave: the grantee's name as recorded and its tag-1 bundle bytes.
struct RegrantBundle {
  std::string grantee;
  codec::Bytes bundle;
  bool operator==(const RegrantBundle&) const = default;
};
using RegrantWave = std::vector<RegrantBundle>;

// What a re-seal leaves: the wave, the new content address and the new (unsigned) version.
struct ResealResult {
  RegrantWave wave;
  codec::Oid address;
  codec::Oid version;
  // Maroon: recorded grantees left out because their name holds a path separator or NUL, so no
  // `grant-{name}.bundle` file could carry their bundle (a name another grant recorded must not
  // block the revocation of everyone else).
  std::vector<std::string> unnamed;
};
using MigrateResult = ResealResult;
using MaroonResult = ResealResult;

// Re-seals the path's content under `visibility` and records it as a new version of a fresh
// change ("migrate {path} to {debug text}") whose parents are the heads. For a Restricted target
// the wave holds a bundle for every holder other than this identity (in holder order; one whose
// bundle cannot be built is left out). Refused (Backend) while a head is an unsigned working
// change; NotFound for the zero id when no head records the path; the store's and the opening's
// errors unchanged.
codec::CodecResult<MigrateResult> migrate_reseal(Engine& engine, std::string_view path,
                                                 const codec::Visibility& visibility,
                                                 std::uint64_t now);

// Re-seals the path's content without `identity` among its holders ("maroon {identity} from
// {path}"); the tier and the reveal time stay. The wave re-grants the new content to every grantee
// of the old one except the identity and this repository's own name, in grantee order, each with
// its recorded expiry. With a signer (a hard maroon) a signed maroon record addressed to the key
// the identity's relay grant recorded joins the outgoing purge set; refused when no such grant is
// recorded, or when the full purge set would drop the record. Every refusal comes before the
// engine changes.
codec::CodecResult<MaroonResult> maroon_reseal(Engine& engine, std::string_view path,
                                               std::string_view identity, std::uint64_t now,
                                               const codec::IdentityKeypair* signer);

// The fixed text of a visibility inside change messages: Internal, Restricted(["a", "b"]) with
// each holder escaped as a debug string, Embargoed { reveal_at: N }.
std::string visibility_debug_text(const codec::Visibility& visibility);

}  // namespace varn::core
