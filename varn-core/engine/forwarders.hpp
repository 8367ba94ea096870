#pragma once
// The ReadView's doors to engine queries that need one fixed time: each unpacks the view and
// calls its target with the other arguments unchanged, so every answer of one verb is judged
// against the time its escrow was released at.

#include <optional>
#include <span>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"

namespace varn::core {

// The id a version of the captured working tree would get over the base, and whether the capture
// leaves the base's tree unchanged; nothing is recorded.
codec::CodecResult<VersionPreview> graph_derive_version_paths(
    const ReadView& view, const std::optional<codec::Oid>& base,
    std::span<const CapturedEntry> captured, std::string_view message);

}  // namespace varn::core
