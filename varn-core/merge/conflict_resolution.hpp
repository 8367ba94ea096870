#pragma once
// Settling one recorded conflict: the resolved content is sealed, and the version that will record
// it is composed (its parents, its description and its tree). Nothing is recorded here and neither
// conflict map changes; `record_resolution_version` does that with what this returns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

// The version a resolution will be recorded as, and what it settles.
struct ConflictResolution {
  std::string path;
  std::vector<codec::Oid> parents;
  std::string message;
  // The base tree with the path's entry set to the resolved content.
  codec::ManifestMap manifest;
  // Where the sealed resolved content was filed.
  codec::Oid address;
  // The path's conflict as it stood before the resolution.
  ConflictRecord conflict;
};

// At most this many versions are looked at when looking for the work a resolution settles.
inline constexpr std::size_t kResolutionWalkLimit = 64;

// Seals `content` under `visibility` (as published content when the path's current object is
// published) and composes the resolution's version. With a tip it builds on the tip alone;
// without one on every signed head of the graph (a head that waits for its signature is left out,
// since a signed version built on it could never travel), refused when none is signed. Backend
// "no conflict recorded at {path}" for a path with no open conflict.
codec::CodecResult<ConflictResolution> resolve_conflict(Engine& engine,
                                                        const std::optional<codec::Oid>& tip,
                                                        std::string_view path,
                                                        codec::ByteView content,
                                                        const codec::Visibility& visibility);

// The description a resolution of `path` on `tip` gets: "{work} (conflict resolution: {path})",
// naming the work found by walking back from the tip, else "resolve conflict at {path}".
std::string resolution_message(const Engine& engine, const std::optional<codec::Oid>& tip,
                               std::string_view path);

// Whether a version's description is the one recording a resolution of `path`, as
// `resolution_message` writes it.
bool records_resolution_of(std::string_view message, std::string_view path);

// The resolution in the shape `record_resolution_version` takes.
ResolutionRecord resolution_record(ConflictResolution resolution);

}  // namespace varn::core
