#include "varn-core/store/position_names.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "varn-codec/version_id.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

namespace {

using codec::Oid;

constexpr std::array<std::string_view, 4> kNamingEntries = {"working-change", "heads", "working",
                                                            "tip"};

std::filesystem::path naming_entry_path(const StoreLayout& layout, std::string_view entry) {
  if (entry == "heads") return heads_path(layout);
  if (entry == "working") return working_path(layout);
  if (entry == "tip") return tip_path(layout);
  return working_change_path(layout);
}

std::optional<PositionCopyFault> unheld(std::span<const Oid> ids, const HeldVersion& held) {
  for (const Oid& id : ids) {
    if (!held(id)) return PositionCopyFault{PositionCopyFault::Kind::kNamesUnheld, id};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PositionCopyFault> position_copy_fault(std::string_view entry,
                                                     std::span<const std::uint8_t> bytes,
                                                     const HeldVersion& held) {
  if (entry == "working-change") {
    auto nodes = decode_graph_file(bytes);
    if (!nodes) return std::nullopt;
    // A parent nothing holds is told first: a damaged parent id also breaks its version's hash.
    for (const ChangeNode& node : *nodes) {
      if (auto fault = unheld(node.parents, held)) return fault;
    }
    // The file's versions were made here and never crossed a wire, so each hashes to its id;
    // one that does not was changed on disk, and what names it names nothing held.
    for (const ChangeNode& node : *nodes) {
      auto id = codec::compute_node_version_id(node);
      if (id && *id != node.version_id) {
        return PositionCopyFault{PositionCopyFault::Kind::kDoesNotHash, node.version_id};
      }
    }
    return std::nullopt;
  }
  std::vector<Oid> named;
  if (entry == "heads") {
    if (bytes.size() % 32 != 0) return std::nullopt;
    for (std::size_t at = 0; at < bytes.size(); at += 32) {
      named.push_back(*Oid::from_span(bytes.subspan(at, 32)));
    }
  } else if (auto id = Oid::from_span(bytes)) {
    named.push_back(*id);
  }
  return unheld(named, held);
}

std::vector<PositionRecordFault> position_record_faults(const StoreLayout& layout,
                                                        const HeldVersion& held) {
  std::vector<PositionRecordFault> faults;
  for (const std::string_view entry : kNamingEntries) {
    const std::filesystem::path file = naming_entry_path(layout, entry);
    auto bytes = read_with_retry(file);
    if (!bytes) continue;
    if (auto fault = position_copy_fault(entry, *bytes, held)) {
      faults.push_back({file, std::string(entry), *fault});
    }
  }
  // A version that does not hash to its id is the damaged file only where some file names a
  // version nothing holds: its id was changed under the files that name it. Alone, it names
  // nothing missing, and nothing reads past it to a position without its parent.
  const bool names_unheld = std::ranges::any_of(faults, [](const PositionRecordFault& one) {
    return one.fault.kind == PositionCopyFault::Kind::kNamesUnheld;
  });
  if (!names_unheld) faults.clear();
  return faults;
}

std::optional<HeldVersion> held_versions_on_disk(const StoreLayout& layout) {
  auto summary = load_graph_summary(layout);
  if (!summary) return std::nullopt;
  auto ids = std::make_shared<std::vector<Oid>>();
  if (*summary) *ids = std::move((*summary)->ids);
  if (const auto working = load_working_change(layout)) {
    auto nodes = decode_graph_file(*working);
    if (!nodes) return std::nullopt;
    for (const ChangeNode& node : *nodes) ids->push_back(node.version_id);
  }
  std::sort(ids->begin(), ids->end());
  return HeldVersion(
      [ids](const Oid& id) { return std::binary_search(ids->begin(), ids->end(), id); });
}

}  // namespace varn::core
