#include "varn-core/engine/forwarders.hpp"

namespace varn::core {

codec::CodecResult<VersionPreview> graph_derive_version_paths(
    const ReadView& view, const std::optional<codec::Oid>& base,
    std::span<const CapturedEntry> captured, std::string_view message) {
  return preview_version(view, base, captured, message);
}

}  // namespace varn::core
