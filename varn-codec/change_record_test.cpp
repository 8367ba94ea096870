/*
 * Checks the byte layout of a change record and what its reader makes of those bytes. Most tests
 * build a node, write it with record_of and read it back through read_at; others lay the bytes out
 * by hand to reach input the writer is not asked for. full_node supplies a signed node with the
 * optional fields filled, and the older-version tests cut its record short by exact byte counts. A
 * change to a field's width or order therefore has to be carried into those counts.
 */
#include "varn-codec/change_record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;
using testing::oid_of;

Bytes record_of(const ChangeNode& node) {
  ByteWriter w;
  write_change_record(w, node);
  return *std::move(w).finish();
}

// Reads with the default PathCheck::Validate, so a path that fails the repository check fails the
// whole read. A test that wants paths as stored calls read_change_record itself.
CodecResult<ChangeNode> read_at(const Bytes& bytes, std::uint8_t version) {
  ByteCursor in(bytes);
  return read_change_record(in, version);
}

ChangeNode full_node() {
  ChangeNode node;
  node.parents = {oid_of(1)};
  node.message = "message";
  ManifestMap map;
  map.emplace("a/b", ManifestEntry{oid_of(2), Visibility::internal()});
  map.emplace("c", ManifestEntry{oid_of(3), Visibility::embargoed(99)});
  // Only reserved holders here: the writer drops identity names, so a holder such as "alice" would
  // be missing after a round trip and the equality test on this node would fail.
  map.emplace("d", ManifestEntry{oid_of(4), Visibility::restricted({"*", "@world"})});
  node.manifest = manifest_from_entries(map);
  node.change_id = ChangeId{};
  node.change_id->bytes.fill(0x11);
  node.predecessors = {oid_of(5), oid_of(6)};
  node.authored_at = 1234;
  node.path_pairs = {{"old", "a/b"}};
  // Signing comes last, so that the signature is made over the finished node.
  EXPECT_TRUE(sign_change_node(node, IdentityKeypair::generate()));
  return node;
}

TEST(ChangeRecord, SmallestRecordIs56Bytes) {
  ChangeNode node;
  Bytes r = record_of(node);
  Bytes expected(32, 0);
  // The 32 zero bytes are the leading id. These 24 are the parent count (4), message length (4),
  // manifest count (4), key and signature presence (1 + 1), change id presence (1), predecessor
  // count (4), authored time presence (1) and path pair count (4).
  Bytes tail = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.size(), 56u);
  EXPECT_EQ(read_at(r, 14), node);
}

TEST(ChangeRecord, KeyAndSignatureBytes) {
  PublicKey key;
  key.bytes.fill(0xaa);
  Signature sig;
  sig.bytes.fill(0xbb);
  ByteWriter w;
  write_opt_key_and_signature(w, key, sig);
  write_opt_key_and_signature(w, std::nullopt, sig);  // never a signature without its key
  Bytes expected = bytes_of({1});
  expected.insert(expected.end(), key.begin(), key.end());
  expected.push_back(1);
  expected.insert(expected.end(), sig.begin(), sig.end());
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(*std::move(w).finish(), expected);

  // Without a key, the signature's presence byte is consumed unexamined.
  Bytes odd = bytes_of({0, 7});
  ByteCursor c(odd);
  auto ks = read_opt_key_and_signature_v3(c, 14);
  ASSERT_TRUE(ks);
  EXPECT_FALSE(ks->key || ks->signature);
  EXPECT_TRUE(c.at_end());
}

TEST(ChangeRecord, RoundTripKeepsTheSignatureValid) {
  ChangeNode node = full_node();
  Bytes r = record_of(node);
  auto back = read_at(r, 14);
  ASSERT_TRUE(back) << backend_text(back);
  EXPECT_EQ(*back, node);
  EXPECT_FALSE(back->from_unsigned_format);
  EXPECT_TRUE(verify_received_change(*back));
  // Version 14 reads through to the path pairs, so a record cut at any byte must give an error,
  // not a node with defaults.
  testing::expect_every_prefix_fails(r, [](const Bytes& b) { return read_at(b, 14); });
}

TEST(ChangeRecord, OlderVersionsReadFewerFields) {
  ChangeNode node = full_node();
  // A version-2 record ends after the manifest.
  ChangeNode v2_node = node;
  v2_node.author_key.reset();
  v2_node.signature.reset();
  v2_node.change_id.reset();
  v2_node.predecessors.clear();
  v2_node.authored_at.reset();
  v2_node.path_pairs.clear();
  Bytes full = record_of(node);
  Bytes v2_bytes = record_of(v2_node);
  // With those fields cleared, each is at its smallest: two presence bytes for key and signature,
  // one for the change id, a 4-byte predecessor count, one presence byte for the time and a 4-byte
  // pair count, 12 bytes in all.
  v2_bytes.resize(v2_bytes.size() - 2 - 1 - 4 - 1 - 4);  // drop fields 5 to 10
  auto v2 = read_at(v2_bytes, 2);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->from_unsigned_format);
  EXPECT_FALSE(v2->author_key);
  EXPECT_EQ(v2->manifest, node.manifest);

  // Version 7: predecessors but no authored time and no path pairs.
  Bytes v7_bytes = full;
  // The authored time takes 9 bytes, a presence byte and a u64. The pairs take 18: the count, then
  // "old" and "a/b", each a 4-byte length and 3 bytes of text. Cutting 27 leaves the predecessors
  // as the last field.
  v7_bytes.resize(full.size() - 9 - (4 + 4 + 3 + 4 + 3));
  auto v7 = read_at(v7_bytes, 7);
  ASSERT_TRUE(v7) << backend_text(v7);
  EXPECT_EQ(v7->predecessors, node.predecessors);
  EXPECT_EQ(v7->change_id, node.change_id);
  EXPECT_FALSE(v7->authored_at);
  EXPECT_TRUE(v7->path_pairs.empty());
  EXPECT_FALSE(v7->from_unsigned_format);
}

TEST(ChangeRecord, PathsAndVisibilities) {
  ChangeNode node;
  ManifestMap map;
  map.emplace("a\\b", ManifestEntry{oid_of(1), Visibility::restricted({"alice", "bob"})});
  node.manifest = manifest_from_entries(map);
  Bytes r = record_of(node);
  auto back = read_at(r, 14);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->manifest.entries().size(), 1u);
  EXPECT_EQ(back->manifest.entries().begin()->first, "a/b");
  // The names are gone but the entry stays restricted; an empty holder list does not turn it into
  // another visibility.
  EXPECT_EQ(back->manifest.entries().begin()->second.visibility, Visibility::restricted({}));

  ByteWriter pairs;
  pairs.write_u32(1);
  pairs.write_text("x\\y");
  pairs.write_text("z");
  Bytes pb = *std::move(pairs).finish();
  ByteCursor pc(pb);
  EXPECT_EQ(read_path_pairs_v12(pc, 12), (std::vector<RenamePair>{{"x/y", "z"}}));
}

TEST(ChangeRecord, RepeatedManifestPathKeepsTheLaterEntry) {
  ByteWriter w;
  // Built by hand because a map cannot hold "p" twice. Reading at version 2 lets the record end
  // after the manifest. Tag 2 is followed by a u64 and reads back as embargoed(7).
  w.write_fixed(Oid{});
  w.write_u32(0);
  w.write_text("");
  w.write_u32(2);
  w.write_text("p");
  w.write_fixed(oid_of(1));
  w.write_u8(0);
  w.write_text("p");
  w.write_fixed(oid_of(2));
  w.write_u8(2);
  w.write_u64(7);
  Bytes r = *std::move(w).finish();
  auto back = read_at(r, 2);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->manifest.entries().size(), 1u);
  EXPECT_EQ(back->manifest.entries().at("p"), (ManifestEntry{oid_of(2), Visibility::embargoed(7)}));
}

TEST(ChangeRecord, UnsafePathsAreRefused) {
  // The last path shows that the check runs after backslashes become slashes: it turns into
  // "sub/../../x", which climbs out of the root.
  for (std::string_view path : {"../escape", "/abs", ".varn/objects/x", "a//b", "sub\\..\\..\\x"}) {
    ChangeNode node;
    ManifestMap map;
    map.emplace(std::string(path), ManifestEntry{oid_of(1), Visibility::internal()});
    node.manifest = manifest_from_entries(map);
    auto r = read_at(record_of(node), 14);
    EXPECT_TRUE(backend_text(r).starts_with("unsafe repository path")) << path;
    Bytes bytes = record_of(node);
    ByteCursor c(bytes);
    EXPECT_TRUE(read_change_record(c, 14, PathCheck::AsStored)) << path;

    ChangeNode renamed;
    renamed.path_pairs = {{"ok", std::string(path)}};
    EXPECT_TRUE(
        backend_text(read_at(record_of(renamed), 14)).starts_with("unsafe repository path"));
  }
}

// A manifest held as stored bytes (as a graph file keeps it) must write the same record as the
// decoded map: restricted entries keep only the reserved holders, the rest goes across as stored.
TEST(ChangeRecord, StoredManifestWritesTheDecodedRecord) {
  struct Entry {
    std::string path;
    int address;
    Visibility visibility;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // Entries are encoded in the order listed. In "out of path order", "a.b" sorts first by bytes
  // ('.' is 0x2e, '/' is 0x2f), but "a/b" comes first when whole path components are compared.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"internal and embargoed",
       {{"a", 2, Visibility::internal()}, {"b/c", 3, Visibility::embargoed(7)}}},
      {"restricted among others",
       {{"a", 2, Visibility::restricted({"alice", "*", "bob", "@world"})},
        {"a/b", 3, Visibility::internal()},
        {"c", 4, Visibility::restricted({"carol"})},
        {"d", 5, Visibility::embargoed(9)},
        {"e", 6, Visibility::restricted({})}}},
      {"restricted last", {{"z", 2, Visibility::restricted({"*", "x"})}}},
      {"out of path order", {{"a.b", 2, Visibility::restricted({"x"})}, {"a/b", 3, {}}}},
      {"backslash path", {{"d\\f", 2, Visibility::restricted({"x", "*"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    for (const Entry& e : c.entries) {
      w.write_text(e.path);
      w.write_fixed(oid_of(e.address));
      write_visibility(w, e.visibility);
    }
    const auto buffer = std::make_shared<const Bytes>(*std::move(w).finish());
    auto decode = [&] {
      ByteCursor in(*buffer);
      auto manifest =
          decode_manifest_entries(in, static_cast<std::uint32_t>(c.entries.size()), buffer);
      EXPECT_TRUE(manifest) << backend_text(manifest);
      return *std::move(manifest);
    };
    ChangeNode stored = full_node();
    // The manifest is swapped after full_node has signed, so this test compares record bytes and
    // leaves the signature unchecked.
    stored.manifest = decode();
    ChangeNode decoded = stored;
    // Decodes a second time so that entries() is not called on the stored manifest before it is
    // written. The other fields are copied from stored, since another full_node() would carry a
    // newly generated key.
    decoded.manifest = manifest_from_entries(decode().entries());
    const Bytes record = record_of(stored);
    EXPECT_EQ(record, record_of(decoded));
    auto read = read_at(record, 14);
    ASSERT_TRUE(read) << backend_text(read);
    // Only the counts are compared: a holder such as "carol" is not in the record, so the entries
    // themselves can differ.
    EXPECT_EQ(read->manifest.entries().size(), decoded.manifest.entries().size());
  }
}

}  // namespace
}  // namespace varn::codec
