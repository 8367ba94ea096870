#pragma once
// An in-memory engine with an identity, for tests that build small histories over real sealed
// content: texts are sealed and filed once per distinct text (so an unchanged path keeps its
// address from version to version), versions are added authored by the identity.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"

namespace varn::core::testing {

struct VersionGraph {
  Engine engine = engine_for_new_store("/r", "me");
  codec::PublicKey me = codec::IdentityKeypair::generate().public_key;
  std::map<std::string, codec::Oid> sealed_texts;

  explicit VersionGraph(bool identity = true) {
    if (identity) engine.author_key = me;
  }

  // The one address of this text, sealed Internal on first use.
  codec::Oid text(std::string_view plain) {
    auto held = sealed_texts.find(std::string(plain));
    if (held != sealed_texts.end()) return held->second;
    const codec::Oid address = fresh(plain);
    sealed_texts.emplace(std::string(plain), address);
    return address;
  }

  // A new object every call, even for bytes sealed before.
  codec::Oid fresh(std::string_view plain,
                   codec::Visibility visibility = codec::Visibility::internal(),
                   bool published = false) {
    auto address = seal_or_store(engine, codec::as_bytes(plain), std::move(visibility), published);
    EXPECT_TRUE(address.has_value()) << codec::codec_error_display(address.error());
    return address.value_or(codec::Oid{});
  }

  // A tree of texts, each under its shared address.
  codec::ManifestMap tree(std::initializer_list<std::pair<std::string, std::string>> files) {
    codec::ManifestMap map;
    for (const auto& [path, plain] : files)
      map.emplace(path, codec::ManifestEntry{text(plain), {}});
    return map;
  }

  codec::Oid version(std::vector<codec::Oid> parents, std::string message, codec::ManifestMap tree,
                     std::optional<codec::ChangeId> change = std::nullopt,
                     std::vector<codec::Oid> predecessors = {}) {
    auto id =
        add_version(engine, VersionContent{std::move(parents), std::move(message), std::move(tree)},
                    change, predecessors, {});
    EXPECT_TRUE(id.has_value()) << codec::codec_error_display(id.error());
    return id.value_or(codec::Oid{});
  }

  // A version authored by another identity.
  codec::Oid foreign_version(std::vector<codec::Oid> parents, std::string message,
                             codec::ManifestMap tree) {
    const auto mine = engine.author_key;
    engine.author_key = codec::IdentityKeypair::generate().public_key;
    const codec::Oid id = version(std::move(parents), std::move(message), std::move(tree));
    engine.author_key = mine;
    return id;
  }

  std::string read(const codec::Oid& address, std::uint64_t now = 0) const {
    auto plain = read_content_opt(engine, address, "me", now);
    if (!plain) return "unreadable: " + codec::codec_error_display(plain.error());
    return std::string(codec::as_text(*plain));
  }

  // Path to plaintext of a recorded version.
  std::map<std::string, std::string> files(const codec::Oid& id) const {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : engine.graph_manifest_or_empty(id)) {
      out.emplace(path, read(entry.address));
    }
    return out;
  }
};

}  // namespace varn::core::testing
