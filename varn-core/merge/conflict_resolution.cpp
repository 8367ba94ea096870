#include "varn-core/merge/conflict_resolution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/graph/change_graph.hpp"

namespace varn::core {

namespace {

constexpr std::string_view kResolvePrefix = "resolve conflict at ";
constexpr std::string_view kResolutionMarker = " (conflict resolution: ";
constexpr std::string_view kWorkingChangeText = "(working change)";

// The work a message names, or none when the message names none (so the walk goes on).
std::optional<std::string> resolution_work_of(std::string_view message) {
  if (message.starts_with(kResolvePrefix) || message == kWorkingChangeText) return std::nullopt;
  if (message.empty()) return std::nullopt;
  const std::size_t marker = message.rfind(kResolutionMarker);
  if (marker == 0) return std::nullopt;
  if (marker != std::string_view::npos && message.ends_with(')')) {
    return std::string(message.substr(0, marker));
  }
  // No marker, or one left unclosed: the whole text is the work.
  return std::string(message);
}

// The work being resolved, walking back from the tip through first parents.
std::optional<std::string> resolution_work(const Engine& engine, const codec::Oid& tip) {
  codec::Oid current = tip;
  for (std::size_t looked = 0; looked < kResolutionWalkLimit; ++looked) {
    const ChangeNode* node = engine.graph_node(current);
    if (node == nullptr) return std::nullopt;
    if (node->parents.size() < 2) {
      if (auto work = resolution_work_of(node->message)) return work;
      if (node->parents.empty()) return std::nullopt;
    }
    current = node->parents.front();
  }
  return std::nullopt;
}

struct ResolutionBase {
  std::vector<codec::Oid> parents;
  codec::ManifestMap manifest;
};

// Without a tip: every signed head, and the union of their trees, a head later in topological
// order deciding a path several hold. A head still waiting for its signature (the working change
// recorded as a version) is passed through to the signed versions it stands on: a signed
// resolution built on it could never be pushed, and the caller carries the working change onto
// the resolution.
codec::CodecResult<ResolutionBase> signed_heads_base(const Engine& engine, std::string_view path) {
  ResolutionBase base;
  std::size_t unsigned_heads = 0;
  std::set<codec::Oid> seen;
  for (const codec::Oid& head : engine.graph_heads()) {
    std::vector<codec::Oid> stack{head};
    while (!stack.empty()) {
      const codec::Oid id = stack.back();
      stack.pop_back();
      if (!seen.insert(id).second) continue;
      const ChangeNode* node = engine.graph_node(id);
      if (node != nullptr && is_authored_unsigned(*node)) {
        ++unsigned_heads;
        // Pushed in reverse so the first parent is met first.
        for (auto parent = node->parents.rbegin(); parent != node->parents.rend(); ++parent) {
          stack.push_back(*parent);
        }
        continue;
      }
      base.parents.push_back(id);
    }
  }
  if (base.parents.empty()) {
    if (unsigned_heads == 0) {
      return std::unexpected(codec::CodecError::backend(fmt::format(
          "cannot record a resolution of {}: this repository holds no recorded change to build "
          "it on",
          path)));
    }
    return std::unexpected(codec::CodecError::backend(fmt::format(
        "cannot record a resolution of {}: every head of this position is a version still "
        "waiting for its signature, and a signed resolution built on one could never be pushed "
        "— sign it first (`varn new`), then resolve again",
        path)));
  }
  const std::set<codec::Oid> kept(base.parents.begin(), base.parents.end());
  for (const ChangeNode* node : engine.graph_topo_order()) {
    if (!kept.contains(node->version_id)) continue;
    for (const auto& [entry_path, entry] : node->manifest.entries()) {
      base.manifest.insert_or_assign(entry_path, entry);
    }
  }
  return base;
}

}  // namespace

std::string resolution_message(const Engine& engine, const std::optional<codec::Oid>& tip,
                               std::string_view path) {
  if (tip) {
    if (auto work = resolution_work(engine, *tip)) {
      return fmt::format("{}{}{})", *work, kResolutionMarker, path);
    }
  }
  return fmt::format("{}{}", kResolvePrefix, path);
}

codec::CodecResult<ConflictResolution> resolve_conflict(Engine& engine,
                                                        const std::optional<codec::Oid>& tip,
                                                        std::string_view path,
                                                        codec::ByteView content,
                                                        const codec::Visibility& visibility) {
  const auto open = engine.conflicts.find(std::string(path));
  if (open == engine.conflicts.end()) {
    return std::unexpected(
        codec::CodecError::backend(fmt::format("no conflict recorded at {}", path)));
  }
  engine.check_graph();

  ResolutionBase base;
  if (tip) {
    base.parents = {*tip};
    base.manifest = engine.graph_manifest_or_empty(*tip);
  } else {
    auto heads = signed_heads_base(engine, path);
    if (!heads) return std::unexpected(std::move(heads.error()));
    base = std::move(*heads);
  }

  // A path the world can read stays readable by the world: its resolution is published too.
  bool published = false;
  if (const auto held = base.manifest.find(std::string(path)); held != base.manifest.end()) {
    auto is_published = object_is_published(engine, held->second.address);
    if (!is_published) return std::unexpected(std::move(is_published.error()));
    published = *is_published;
  }
  auto address = seal_or_store(engine, content, visibility, published);
  if (!address) return std::unexpected(std::move(address.error()));

  ConflictResolution resolution;
  resolution.path = std::string(path);
  resolution.parents = std::move(base.parents);
  resolution.message = resolution_message(engine, tip, path);
  resolution.manifest = std::move(base.manifest);
  resolution.manifest.insert_or_assign(std::string(path),
                                       codec::ManifestEntry{*address, visibility});
  resolution.address = *address;
  resolution.conflict = open->second;
  return resolution;
}

bool records_resolution_of(std::string_view message, std::string_view path) {
  if (message.starts_with(kResolvePrefix)) return message.substr(kResolvePrefix.size()) == path;
  if (!message.ends_with(')')) return false;
  message.remove_suffix(1);
  if (!message.ends_with(path)) return false;
  message.remove_suffix(path.size());
  // The work before the marker is never empty.
  return message.size() > kResolutionMarker.size() && message.ends_with(kResolutionMarker);
}

ResolutionRecord resolution_record(ConflictResolution resolution) {
  return ResolutionRecord{
      .path = std::move(resolution.path),
      .content = VersionContent{std::move(resolution.parents), std::move(resolution.message),
                                std::move(resolution.manifest)},
      .resolved = resolution.address,
      .base = resolution.conflict.base,
      .ours = resolution.conflict.ours,
      .theirs = resolution.conflict.theirs,
  };
}

}  // namespace varn::core
