#pragma once
// Stores made by hand for the maintenance verbs (`count-objects`, `gc`, `verify`): the files a
// repository's `.varn/` (or a relay's store directory) holds, written directly with the codec,
// and file times set the way `touch -d` would set them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "varn-codec/change_node.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::test {

// 2025-12-01 00:00:00 UTC: more than a day before the session's fixed clock, and far in the past
// for the file system.
inline constexpr std::int64_t kLongAgo = 1764547200;

inline void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                             std::chrono::seconds(unix_seconds))));
}

inline void write_raw(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store directory made by hand: objects sealed here and placed loose or packed (or not at all),
// and graph files of versions that name them.
class HandStore {
 public:
  // A store directory with an identity, an empty keyring and an empty graph.
  explicit HandStore(std::filesystem::path dir) : dir_(std::move(dir)) {
    write_raw(dir_ / "identity", "me");
    write_raw(dir_ / "keyring", std::string_view("\x0e\0\0\0\0\0", 6));
    set_graph({});
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path objects() const { return dir_ / "objects"; }

  // Seals new content and answers its address; nothing is stored yet.
  codec::Oid content(std::string_view text) {
    auto sealed = codec::seal_object(codec::as_bytes(text), codec::Visibility::internal());
    objects_.emplace(sealed->address, sealed->object);
    return sealed->address;
  }
  // The same, for content whose address falls in the bucket.
  codec::Oid content_in_bucket(std::uint8_t bucket, std::string_view text) {
    for (int i = 0;; ++i) {
      auto sealed = codec::seal_object(codec::as_bytes(std::string(text) + "#" + std::to_string(i)),
                                       codec::Visibility::internal());
      if (sealed->address[0] != bucket) continue;
      objects_.emplace(sealed->address, sealed->object);
      return sealed->address;
    }
  }
  // The stored form of sealed content.
  codec::Bytes stored(const codec::Oid& address) const {
    return *codec::encode_stored_object(objects_.at(address));
  }

  void put_loose(const codec::Oid& address) { put_loose_bytes(address, stored(address)); }
  // Any bytes under the address's loose file name.
  void put_loose_bytes(const codec::Oid& address, const codec::Bytes& bytes) {
    write_raw(core::loose_object_path(objects(), address),
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void put_packed(std::uint8_t bucket, const std::vector<codec::Oid>& addresses) {
    std::map<codec::Oid, codec::SealedObject> pack;
    for (const codec::Oid& address : addresses) pack.emplace(address, objects_.at(address));
    ASSERT_TRUE(core::write_pack(objects(), bucket, pack));
  }

  // Content of the text in the bucket, filed loose and written long ago unless `fresh`.
  codec::Oid loose(std::string_view text, std::uint8_t bucket, bool fresh = false) {
    const codec::Oid address = content_in_bucket(bucket, text);
    put_loose(address);
    if (!fresh) set_mtime(core::loose_object_path(objects(), address), kLongAgo);
    return address;
  }
  // Content of each text packed into the bucket's pack; answers their addresses.
  std::vector<codec::Oid> packed(std::uint8_t bucket, const std::vector<std::string>& texts) {
    std::vector<codec::Oid> addresses;
    for (const std::string& text : texts) addresses.push_back(content_in_bucket(bucket, text));
    put_packed(bucket, addresses);
    return addresses;
  }

  // A version whose id begins with the byte `id` and then 0xab, naming each address at its path.
  static codec::ChangeNode version(std::uint8_t id, std::string message,
                                   std::vector<std::pair<std::string, codec::Oid>> entries) {
    codec::ChangeNode node;
    node.version_id[0] = id;
    node.version_id[1] = 0xab;
    node.message = std::move(message);
    codec::ManifestMap map;
    for (auto& [path, address] : entries) map.emplace(path, codec::ManifestEntry{address, {}});
    node.manifest = codec::Manifest(std::move(map));
    return node;
  }
  static codec::Bytes graph_bytes(const std::vector<codec::ChangeNode>& nodes) {
    std::vector<const codec::ChangeNode*> refs;
    for (const codec::ChangeNode& node : nodes) refs.push_back(&node);
    return core::encode_graph_file(refs);
  }
  // A graph file of the versions: the store's `graph` unless another file is named (relative to
  // the store directory, or absolute).
  void write_graph(const std::vector<codec::ChangeNode>& nodes,
                   const std::filesystem::path& file = "graph") const {
    const codec::Bytes bytes = graph_bytes(nodes);
    write_raw(dir_ / file,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The graph file: one version per address, each the child of the one before and naming its
  // address at "f<i>".
  void set_graph(const std::vector<codec::Oid>& referenced) const {
    std::vector<codec::ChangeNode> nodes;
    for (const codec::Oid& address : referenced) {
      const auto n = static_cast<std::uint8_t>(nodes.size() + 1);
      codec::ChangeNode node =
          version(n, "change " + std::to_string(n), {{"f" + std::to_string(n), address}});
      if (!nodes.empty()) node.parents.push_back(nodes.back().version_id);
      nodes.push_back(std::move(node));
    }
    write_graph(nodes);
  }

  std::uint64_t loose_size(const codec::Oid& address) const {
    return std::filesystem::file_size(core::loose_object_path(objects(), address));
  }
  std::uint64_t pack_size(std::uint8_t bucket) const {
    return std::filesystem::file_size(core::pack_path(objects(), bucket));
  }
  // The body length of an entry in its bucket's pack.
  std::uint64_t packed_length(const codec::Oid& address) const {
    auto pack = core::read_pack(core::pack_path(objects(), address[0]), address[0]);
    return pack->entries.at(address).length;
  }
  bool has_loose(const codec::Oid& address) const {
    return std::filesystem::exists(core::loose_object_path(objects(), address));
  }

 private:
  std::filesystem::path dir_;
  std::map<codec::Oid, codec::SealedObject> objects_;
};

}  // namespace varn::test
