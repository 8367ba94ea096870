/*
 * Reads one path's bytes at each listed version by opening the content address paired with it. The
 * version id is only copied into the row, never looked up.
 */
#include "varn-work/position/version_contents.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<VersionContentRow> path_contents_by_version(
    Workspace& workspace,
    std::span<const std::pair<codec::Oid, std::optional<codec::Oid>>> versions) {
  std::vector<VersionContentRow> rows;
  rows.reserve(versions.size());
  for (const auto& [version, address] : versions) {
    VersionContentRow row;
    row.version = version;
    if (!address) {
      // Present but empty, which keeps an absent path distinct from an unopenable object.
      row.content.emplace();
    } else {
      const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
      auto bytes = core::read_content(view, *address, workspace.engine.identity_text());
      // A failed read leaves content unset and the loop continues.
      if (bytes) row.content = std::move(*bytes);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace varn::work
