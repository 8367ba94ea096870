#pragma once
// Stores made by hand for the maintenance verbs: the files a repository's `.varn/` (or a relay's
// store directory) holds, written directly with the codec, and file times set the way `touch -d`
// would set them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

  // A sealed object of the text whose address falls in the bucket, filed loose and written long
  // ago unless `fresh`.
  codec::Oid loose(std::string_view text, std::uint8_t bucket, bool fresh = false) {
    auto [address, object] = seal(text, bucket);
    const codec::Bytes bytes = *codec::encode_stored_object(object);
    const auto path = core::loose_object_path(objects(), address);
    write_raw(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!fresh) set_mtime(path, kLongAgo);
    return address;
  }

  // Packs sealed objects of the texts into their bucket's pack; answers their addresses.
  std::vector<codec::Oid> packed(std::uint8_t bucket, const std::vector<std::string>& texts) {
    std::map<codec::Oid, codec::SealedObject> content;
    std::vector<codec::Oid> addresses;
    for (const std::string& text : texts) {
      auto [address, object] = seal(text, bucket);
      content.emplace(address, std::move(object));
      addresses.push_back(address);
    }
    (void)core::write_pack(objects(), bucket, content);
    return addresses;
  }

  // The graph file: one version per address, each naming it at "f<i>".
  void set_graph(const std::vector<codec::Oid>& referenced) {
    std::vector<codec::ChangeNode> nodes;
    std::uint8_t n = 0;
    for (const codec::Oid& address : referenced) {
      codec::ChangeNode node;
      node.version_id[0] = ++n;
      if (n > 1) node.parents.push_back(nodes.back().version_id);
      node.message = "change " + std::to_string(n);
      codec::ManifestMap map;
      map.emplace("f" + std::to_string(n), codec::ManifestEntry{address, {}});
      node.manifest = codec::Manifest(std::move(map));
      nodes.push_back(std::move(node));
    }
    std::vector<const codec::ChangeNode*> refs;
    for (const codec::ChangeNode& node : nodes) refs.push_back(&node);
    const codec::Bytes bytes = core::encode_graph_file(refs);
    write_raw(dir_ / "graph",
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
  static std::pair<codec::Oid, codec::SealedObject> seal(std::string_view text,
                                                         std::uint8_t bucket) {
    for (int i = 0;; ++i) {
      const std::string body = std::string(text) + "#" + std::to_string(i);
      auto sealed = codec::seal_object(codec::as_bytes(body), codec::Visibility::internal());
      if (sealed->address[0] == bucket) return {sealed->address, std::move(sealed->object)};
    }
  }

  std::filesystem::path dir_;
};

}  // namespace varn::test
