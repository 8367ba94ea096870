#pragma once
// Taking a received bundle into a position: a relay's fetch answer or a bundle file. The bundle's
// versions are checked before anything but the due escrow changes; then its attestations and purge
// records that hold up, its objects with the keys that open them, the per-path comparison of each
// new version against the position's current tree (with the conflicts it finds), and the versions
// themselves. Everything happens in the engine's memory; the caller persists the position, or
// drops the engine when the apply fails.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/merge/tree_merge.hpp"

namespace varn::core {

// Which incoming versions a bounded fetch keeps.
enum class HorizonMode : std::uint8_t {
  kNone = 0,      // every one
  kFromTips = 1,  // `depth` generations counted from the tips of local and incoming history
  kDeepen = 2,    // `depth` generations counted from the position's shallow edge
};

struct ApplyOptions {
  // The verb's clock: escrow release, purge checks and the content reads of the comparison.
  std::uint64_t now = 0;
  // The position's abandoned versions (load_abandoned).
  std::set<codec::Oid> abandoned;
  HorizonMode horizon = HorizonMode::kNone;
  std::uint32_t depth = 0;
};

// Given for bytes mapped from a file (a staged answer, a bundle file): told of bytes the apply has
// read and keeps no view of, whose pages may then go. A large bundle is then checked for what it
// carries, reading each object's body once without keeping it, before any body is copied: a
// bundle refused for what it carries costs memory only for its versions.
using ReadPast = std::function<void(codec::ByteView)>;

// A host's answer to a fetch, with what the fetch asked for: only a sync bundle may come back,
// never a grant, and each object it carries must be one asked for or one its versions name.
struct FetchAnswer {
  std::set<codec::Oid> asked;
};

// What a targeted grant (tag 1) addressed to this identity did: per object it carries a key for,
// in address order, whether the key was filed here now or was held already.
struct GrantApplied {
  std::vector<codec::Oid> filed;
  std::vector<codec::Oid> held;
};

struct ApplyReport {
  // Per path of the incoming versions compared against the current tree, the highest kind found:
  // converged, merged, relayed (one side cannot be read here) or conflict; for a conflict `first`
  // is the position's content (the base's when the position removed the path) and `second` the
  // incoming one. A version the position already held is not compared, so a bundle applied twice
  // answers no row the second time.
  MergeReport reconciled;
  // Incoming versions the horizon dropped that the position did not hold; 0 without a horizon.
  std::uint64_t beyond_horizon = 0;
  // The ids of every version the bundle carried, held here before or not, in bundle order: what
  // its sender is known to hold.
  std::vector<codec::Oid> carried;
  // How many of them the graph took in (those it did not hold, past the horizon).
  std::size_t inserted = 0;
  // Set when the bundle was a targeted grant.
  std::optional<GrantApplied> grant;
};

// Applies the encoded bundle to the engine. Due escrowed keys are released first, whatever
// follows. A sync bundle (tag 0) is applied whole; a targeted grant (tag 1) files its objects and
// the keys that open them, in a position whose hold is not narrowed and never from a host's
// answer, and is refused whole when it names another identity or carries a key of content burned
// here, a key a maroon revoked for this identity, or a key that does not open its object; a
// sealed-key grant (tag 3) is refused. These fail with
// the codec's error, leaving the engine as it was but for the escrow release: bytes that do not
// decode or run on past the bundle's end, a refused tag, a version whose id or author signature
// does not hold, an object that is not held, not asked for and named by no carried version,
// a restricted or embargoed object marked compressed, and a carried key that does not open its
// object whole (decrypted, then decompressed when marked so). Conflicts found are recorded in the
// engine's conflict records.
codec::CodecResult<ApplyReport> apply_bundle(
    Engine& engine, codec::ByteView bytes, const ApplyOptions& options,
    const std::optional<FetchAnswer>& answer = std::nullopt, const ReadPast& read_past = {});

}  // namespace varn::core
