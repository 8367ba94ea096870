#pragma once
// What the `migrate` and `maroon` tests read back: alice's repository, the store's files byte for
// byte (so a refusal can be shown to have written nothing), the position's head version, the
// operation log, and the grant bundle files the re-grant wave leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"

namespace varn::test {

// 2023-11-14 22:13:20 UTC.
inline constexpr std::string_view kResealClock = "1700000000";

inline std::string reseal_in_tree(std::string_view file) {
  return "refusing to write " + std::string(file) +
         " inside the working tree: a grant bundle carries its content key in the clear, and the "
         "next capture would record it as `internal` content that every relay you push to can "
         "read — write it outside the repository, or where `.varnignore` excludes it";
}

inline std::string reseal_mode_of(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// alice's repository at the fixed clock, with `attributes` as its `.varnattributes` (none when
// empty) and a.txt and b.txt recorded in a first change.
struct ResealRepo {
  Session s;
  explicit ResealRepo(std::string_view attributes = {}) {
    s.set_env("VARN_CLOCK", std::string(kResealClock));
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    if (!attributes.empty()) s.write_file(".varnattributes", attributes);
    s.write_file("a.txt", "plan\n");
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
  }

  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  std::vector<core::OpRecord> ops() const { return core::load_op_log(layout()).value(); }
  // A place beside the working tree, not inside it.
  std::string outside(std::string_view name) const { return (s.home() / name).string(); }

  // Every file under `.varn/`, by its path there, with its bytes. The stat cache is left out:
  // every walk of the tree rewrites it, and it records nothing but what the disk showed.
  std::map<std::string, std::string> store_files() const {
    std::map<std::string, std::string> files;
    const std::filesystem::path dir = s.work() / ".varn";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "stat-cache") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().lexically_relative(dir).string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  // The position's only head, as the graph file holds it.
  codec::ChangeNode head() const {
    auto heads = core::load_heads(layout());
    EXPECT_TRUE(heads.has_value() && heads->has_value() && (*heads)->size() == 1);
    if (!heads || !*heads || (*heads)->empty()) return {};
    const codec::Oid id = (*heads)->front();
    auto graph = core::load_graph(layout());
    EXPECT_TRUE(graph.has_value());
    if (graph) {
      for (codec::ChangeNode& node : *graph) {
        if (node.version_id == id) return std::move(node);
      }
    }
    ADD_FAILURE() << "the graph file lacks the head";
    return {};
  }
  codec::ManifestEntry head_entry(const std::string& path) const {
    return head().manifest.entries().at(path);
  }
  // The first 4 bytes of the head's content address for the path, as the reports print them.
  std::string head_oid8(const std::string& path) const {
    return codec::hex_encode(head_entry(path).address.span()).substr(0, 8);
  }

  // A tag-1 bundle file's grantee and the text its own key opens.
  std::pair<std::string, std::string> bundle_grant(const std::string& file) const {
    const std::string bytes = s.read_file(file);
    auto bundle = codec::decode_bundle(codec::as_bytes(bytes));
    EXPECT_TRUE(bundle.has_value());
    if (!bundle || bundle->body.objects.size() != 1) return {};
    const auto* grant = std::get_if<codec::TargetedGrant>(&bundle->fields);
    EXPECT_NE(grant, nullptr);
    const auto& [address, object] = *bundle->body.objects.begin();
    auto plain = codec::read_sealed_object(object, address, bundle->body.keys, 0);
    EXPECT_TRUE(plain.has_value());
    return {grant ? grant->grantee : std::string(),
            plain ? std::string(plain->begin(), plain->end()) : std::string()};
  }
};

}  // namespace varn::test
