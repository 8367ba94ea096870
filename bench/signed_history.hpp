#pragma once
// Recording one signed change at library level, as the history benchmarks do ten thousand times:
// either the working version built over the base, signed, and the next change id minted into the
// slot; or a version added straight over a tree of sealed contents, signed.

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/generated_tree.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::bench {

// Mints change ids as `mint_change_id_if_graph` does (a fresh random id no version of the graph
// carries), but keeps the ids the graph carries instead of walking every version at each mint:
// a history recorded change by change in one process would otherwise pay a walk of the whole
// graph per change.
class ChangeIdMinter {
 public:
  explicit ChangeIdMinter(const core::Engine& engine) {
    engine.check_graph();
    engine.graph_for_each_version([&](const codec::Oid&,
                                      const std::optional<codec::ChangeId>& change,
                                      std::span<const codec::Oid>) {
      if (change) taken_.insert(*change);
    });
  }
  // Each id minted is taken: the next recorded version carries it.
  std::optional<codec::ChangeId> mint(const core::Engine& engine) {
    if (engine.graph_withheld()) return std::nullopt;
    codec::ChangeId id = codec::mint_change_id();
    while (!taken_.insert(id).second) id = codec::mint_change_id();
    return id;
  }

 private:
  std::set<codec::ChangeId> taken_;
};

// The new version's id, or what failed ("record: …", "sign: …", "no change id minted").
inline std::expected<codec::Oid, std::string> record_signed_change(
    work::Workspace& workspace, const std::optional<codec::Oid>& base,
    const std::vector<core::WorkingFile>& files, const core::WorkingBytes& bytes,
    std::string description, ChangeIdMinter* minter = nullptr) {
  core::WorkingVersionRequest request;
  request.base = base;
  request.files = files;
  request.bytes = bytes;
  request.description = std::move(description);
  request.now = workspace.now;
  request.pending_change = workspace.working_slot.change;
  auto id = core::write_working_version(workspace.engine, request);
  if (!id) return std::unexpected("record: " + work::cli_error_from_codec(id.error()).message);
  workspace.working_slot = work::WorkingSlot::working(*id);
  if (auto signed_ok = work::sign_change_record(workspace, *id); !signed_ok) {
    return std::unexpected("sign: " + signed_ok.error().message);
  }
  const auto next = minter != nullptr ? minter->mint(workspace.engine)
                                      : core::mint_change_id_if_graph(workspace.engine);
  if (!next) return std::unexpected(std::string("no change id minted"));
  workspace.working_slot = work::WorkingSlot::next(*next);
  return *id;
}

// Seals `files` (generated file index, text) into `tree`, then adds and signs a version of the
// whole tree over `parents`. The version's id, or what failed ("seal failed", "add_version
// failed", "sign: …").
inline std::expected<codec::Oid, std::string> record_sealed_version(
    work::Workspace& workspace, codec::ManifestMap& tree, std::vector<codec::Oid> parents,
    const std::vector<std::pair<int, std::string>>& files, std::string message) {
  for (const auto& [index, text] : files) {
    auto address = core::seal_and_store(workspace.engine, codec::as_bytes(text),
                                        codec::Visibility::internal());
    if (!address) return std::unexpected(std::string("seal failed"));
    tree.insert_or_assign(file_path(index),
                          codec::ManifestEntry{*address, codec::Visibility::internal()});
  }
  std::optional<codec::ChangeId> change;
  auto id = core::add_version(workspace.engine, {std::move(parents), std::move(message), tree},
                              change, {}, {});
  if (!id) return std::unexpected(std::string("add_version failed"));
  if (auto signed_id = work::sign_change_record(workspace, *id); !signed_id) {
    return std::unexpected("sign: " + signed_id.error().message);
  }
  return *id;
}

}  // namespace varn::bench
