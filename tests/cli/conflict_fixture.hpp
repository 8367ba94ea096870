#pragma once
// A repository with open conflicts, for the verbs that list and settle them. Until a merging verb
// records conflicts itself, the `conflicts` and `in-progress` files are written byte by byte in
// their layouts, naming objects a signed version really holds, so every side opens.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {

// One entry of a conflict map: base (optional), the second address (ours, or the resolution),
// theirs.
struct ConflictEntry {
  std::string path;
  std::optional<codec::Oid> base;
  codec::Oid ours;
  codec::Oid theirs;
};

// The little-endian primitives the position files are written in.
class LayoutBytes {
 public:
  LayoutBytes() { out_ += std::string("\x0e\x00", 2); }
  LayoutBytes& u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  LayoutBytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  LayoutBytes& text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    out_ += t;
    return *this;
  }
  LayoutBytes& oid(const codec::Oid& id) {
    out_.append(reinterpret_cast<const char*>(id.span().data()), id.span().size());
    return *this;
  }
  // Entries in the order given, which must be path order.
  LayoutBytes& map(const std::vector<ConflictEntry>& entries) {
    u32(static_cast<std::uint32_t>(entries.size()));
    for (const ConflictEntry& e : entries) {
      text(e.path);
      if (e.base) {
        u8(1).oid(*e.base);
      } else {
        u8(0);
      }
      oid(e.ours).oid(e.theirs);
    }
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

struct ConflictRepo {
  Session s;
  // The signed version holding every side, and the sides' addresses.
  codec::Oid version;
  codec::Oid base, ours, theirs, b_ours, b_theirs, secret;

  ConflictRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", "sides/secret.txt restricted=alice\n");
    s.write_file("a.txt", "ours\n");
    s.write_file("b.txt", "b ours\n");
    s.write_file("sides/base.txt", "base\n");
    s.write_file("sides/theirs.txt", "theirs\n");
    s.write_file("sides/b-theirs.txt", "b theirs\n");
    s.write_file("sides/secret.txt", "secret\n");
    const Result made = s.run({"new", "-m", "fix parser"});
    EXPECT_EQ(made.status, 0) << made.err;
    const core::Engine e = engine();
    version = e.graph_heads().at(0);
    const codec::ManifestMap tree = e.graph_manifest_or_empty(version);
    base = tree.at("sides/base.txt").address;
    ours = tree.at("a.txt").address;
    theirs = tree.at("sides/theirs.txt").address;
    b_ours = tree.at("b.txt").address;
    b_theirs = tree.at("sides/b-theirs.txt").address;
    secret = tree.at("sides/secret.txt").address;
  }

  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  // The repository as it stands, both parts loaded.
  core::Engine engine() const {
    auto loaded = core::load_engine_state(layout(), s.work(), true, true);
    EXPECT_TRUE(loaded.has_value());
    return std::move(*loaded);
  }

  // a.txt with a base, b.txt without.
  std::vector<ConflictEntry> both() const {
    return {{"a.txt", base, ours, theirs}, {"b.txt", std::nullopt, b_ours, b_theirs}};
  }
  void write_conflicts(const std::vector<ConflictEntry>& entries) const {
    s.write_file(".varn/conflicts", LayoutBytes().map(entries).bytes());
  }
  void write_stop(std::string_view verb, std::string_view detail, std::uint32_t return_to_op,
                  const std::optional<codec::Oid>& target,
                  const std::vector<ConflictEntry>& at_stop = {},
                  const std::vector<ConflictEntry>& resolutions = {}) const {
    LayoutBytes bytes;
    bytes.text(verb).text(detail).u32(return_to_op);
    if (target) {
      bytes.u8(1).oid(*target);
    } else {
      bytes.u8(0);
    }
    bytes.map(at_stop).map(resolutions);
    s.write_file(".varn/in-progress", bytes.bytes());
  }

  static std::string hex(const codec::Oid& id) { return codec::hex_encode(id.span()); }
  static std::string hex8(const codec::Oid& id) { return hex(id).substr(0, 8); }
};

}  // namespace varn::test
