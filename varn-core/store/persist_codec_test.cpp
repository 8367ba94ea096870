/*
 * Checks the binary encoding of change graphs and key maps by round trips, exact sizes and patched
 * bytes. Graph files come either from encode_graph_file, which writes the current format 14, or
 * from old_graph_file, which writes any version field by field without the encoder under test.
 * Decoded nodes are then compared, re-encoded or inserted into a ChangeGraph, while
 * read_graph_summary runs on the same bytes and feeds the staleness checks. Several tests patch
 * single bytes at computed offsets, so a change of field order or width means redoing those sums.
 */
#include "varn-core/store/persist_codec.hpp"

#include <gtest/gtest.h>

#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;

// A node written field by field as a file of the given format version would hold it.
struct OldNode {
  Oid id;
  std::vector<Oid> parents;
  std::string message;
  std::vector<std::pair<std::string, Oid>> entries;
  // From here down, fields are written only from a certain version on; old_graph_file drops them
  // silently for older ones.
  std::optional<codec::PublicKey> key;
  std::optional<codec::Signature> signature;
  std::optional<codec::ChangeId> change_id;
  std::vector<Oid> predecessors;
  std::optional<std::uint64_t> authored_at;
  std::vector<codec::RenamePair> pairs;
};

// Each version gate adds its fields behind those of earlier versions, so the order of the blocks
// is the file layout and must not change. Version 6, for instance, gets key, signature and change
// id but no predecessor count.
Bytes old_graph_file(std::uint8_t version, const std::vector<OldNode>& nodes) {
  codec::ByteWriter w;
  w.write_u8(version);
  w.write_u8(0);
  w.write_u32(static_cast<std::uint32_t>(nodes.size()));
  for (const OldNode& n : nodes) {
    w.write_fixed(n.id);
    w.write_u32(static_cast<std::uint32_t>(n.parents.size()));
    for (const Oid& p : n.parents) w.write_fixed(p);
    w.write_text(n.message);
    w.write_u32(static_cast<std::uint32_t>(n.entries.size()));
    for (const auto& [path, address] : n.entries) {
      w.write_text(path);
      w.write_fixed(address);
      w.write_u8(0);
    }
    if (version >= 3) {
      // An absent optional still costs its one flag byte; the offset sums in the tests below count
      // on that.
      w.write_opt_fixed(n.key);
      w.write_opt_fixed(n.signature);
    }
    if (version >= 6) w.write_opt_fixed(n.change_id);
    if (version >= 7) {
      w.write_u32(static_cast<std::uint32_t>(n.predecessors.size()));
      for (const Oid& p : n.predecessors) w.write_fixed(p);
    }
    if (version >= 11) w.write_opt_u64(n.authored_at);
    if (version >= 12) {
      w.write_u32(static_cast<std::uint32_t>(n.pairs.size()));
      for (const auto& pair : n.pairs) {
        w.write_text(pair.from);
        w.write_text(pair.to);
      }
    }
  }
  return *std::move(w).finish();
}

// Sets every optional field, so that a field missing after decoding can only be due to the
// version. The old name in the pair holds a backslash to show that decoding turns it into a slash.
OldNode full_old_node() {
  OldNode n;
  n.id = oid(7, 1);
  n.parents = {oid(1), oid(2)};
  n.message = "subject\n\nbody";
  n.entries = {{"a", oid(0x10)}, {"a/b", oid(0x11)}};
  n.key = codec::PublicKey{};
  (*n.key)[0] = 5;
  n.signature = codec::Signature{};
  (*n.signature)[0] = 6;
  n.change_id = codec::ChangeId{};
  (*n.change_id)[0] = 9;
  n.predecessors = {oid(3)};
  n.authored_at = 1767323045;
  n.pairs = {{"old\\name", "new"}};
  return n;
}

// The pointers lead into the given vector, which must outlive them and not grow while they are in
// use.
std::vector<const ChangeNode*> refs(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> out;
  for (const ChangeNode& n : nodes) out.push_back(&n);
  return out;
}

TEST(GraphFile, RoundTripInFormat14) {
  ChangeNode full = node(oid(1), {oid(9), oid(8)}, "message é",
                         {{"a-b", oid(3)}, {"a/b", oid(4)}, {"a", oid(5)}});
  full.author_key = codec::PublicKey{};
  full.signature = codec::Signature{};
  full.change_id = codec::ChangeId{};
  full.predecessors = {oid(6)};
  full.authored_at = 42;
  full.path_pairs = {{"x", "y"}};
  codec::ManifestMap restricted;
  restricted.emplace("secret",
                     codec::ManifestEntry{oid(2), codec::Visibility::restricted({"bob"})});
  restricted.emplace("later", codec::ManifestEntry{oid(3), codec::Visibility::embargoed(99)});
  ChangeNode bare = node(oid(2));
  bare.manifest = codec::Manifest(restricted);
  const std::vector<ChangeNode> nodes{full, bare};

  const Bytes bytes = encode_graph_file(refs(nodes));
  EXPECT_EQ(bytes[0], 14);
  EXPECT_EQ(bytes[1], 0);
  auto decoded = decode_graph_file(bytes);
  ASSERT_TRUE(decoded) << codec::codec_error_display(decoded.error());
  EXPECT_EQ(*decoded, nodes);

  // Deferred over a shared buffer, the same nodes; re-encoding for a persist copies the bytes.
  auto shared = std::make_shared<const codec::Bytes>(bytes);
  // The second argument shares ownership of the buffer, since an undecoded manifest still needs
  // the file's bytes after this call.
  auto deferred = decode_graph_file(*shared, shared);
  ASSERT_TRUE(deferred);
  EXPECT_FALSE((*deferred)[0].manifest.is_decoded());
  EXPECT_EQ(*deferred, nodes);
}

// Sorting whole paths as text would put a-b before a/b, because '-' (0x2d) is below '/' (0x2f). By
// components, a comes before a-b, so what lies under a is written first.
TEST(GraphFile, ManifestIsWrittenInComponentOrder) {
  const std::vector<ChangeNode> nodes{
      node(oid(1), {}, "", {{"a/b", oid(2)}, {"a-b", oid(3)}, {"a", oid(4)}})};
  const Bytes bytes = encode_graph_file(refs(nodes));
  const std::string text(bytes.begin(), bytes.end());
  // Searches with the four-byte little-endian length 1 in front, because a bare a would also match
  // inside the longer paths. The explicit length 5 keeps the zero bytes in the string.
  const auto at_a = text.find(std::string("\x01\0\0\0a", 5));
  const auto at_ab = text.find("a/b");
  const auto at_dash = text.find("a-b");
  EXPECT_LT(at_a, at_ab);
  EXPECT_LT(at_ab, at_dash);
}

// The 56 bytes are the id (32), three counts or lengths for parents, message and entries (12),
// key, signature and change id flags (3), predecessor count (4), authored-at flag (1) and pair
// count (4). The 6-byte header makes it 62, and the 24 bytes behind the id, from offset 38, are
// zero.
TEST(GraphFile, SmallestNodeIs56Bytes) {
  const std::vector<ChangeNode> nodes{node(oid(1))};
  const Bytes bytes = encode_graph_file(refs(nodes));
  EXPECT_EQ(bytes.size(), 62u);
  const Bytes expected_tail(24, 0);
  EXPECT_EQ(Bytes(bytes.begin() + 38, bytes.end()), expected_tail);
}

TEST(GraphFile, EveryOlderVersionReadsWithTheFieldsItCarries) {
  const OldNode old = full_old_node();
  for (std::uint8_t version = 1; version <= 14; ++version) {
    // Two copies, with the checks on the second: a field read too short or too long in the first
    // would shift the second one's id.
    const Bytes bytes = old_graph_file(version, {old, old});
    auto decoded = decode_graph_file(bytes);
    ASSERT_TRUE(decoded) << int(version) << ": " << codec::codec_error_display(decoded.error());
    ASSERT_EQ(decoded->size(), 2u);
    const ChangeNode& n = (*decoded)[1];
    EXPECT_EQ(n.version_id, old.id);
    EXPECT_EQ(n.parents, old.parents);
    EXPECT_EQ(n.message, old.message);
    EXPECT_EQ(n.manifest.entries().size(), 2u);
    EXPECT_EQ(n.author_key.has_value(), version >= 3) << int(version);
    EXPECT_EQ(n.signature.has_value(), version >= 3) << int(version);
    EXPECT_EQ(n.change_id.has_value(), version >= 6) << int(version);
    EXPECT_EQ(n.predecessors.size(), version >= 7 ? 1u : 0u) << int(version);
    EXPECT_EQ(n.authored_at.has_value(), version >= 11) << int(version);
    ASSERT_EQ(n.path_pairs.size(), version >= 12 ? 1u : 0u) << int(version);
    if (version >= 12) {
      EXPECT_EQ(n.path_pairs[0].from, "old/name");
    }
    // Versions 1 and 2 have no key or signature fields, and the decoder marks their nodes. Version
    // 14 has them, so the mark is gone after re-encoding and is cleared in the expected nodes.
    EXPECT_EQ(n.from_unsigned_format, version < 3);

    // Re-encoding writes version 14 with every field.
    const Bytes again = encode_graph_file(refs(*decoded));
    EXPECT_EQ(again[0], 14);
    std::vector<ChangeNode> expected = *decoded;
    for (ChangeNode& e : expected) e.from_unsigned_format = false;
    EXPECT_EQ(decode_graph_file(again), expected);

    auto summary = read_graph_summary(bytes);
    ASSERT_TRUE(summary) << int(version);
    EXPECT_EQ(summary->version, version);
    EXPECT_EQ(summary->ids, (std::vector<Oid>{old.id, old.id}));
    // From version 12 on the pair holds a backslash, yet this flag stays false: it does not count
    // pair names.
    EXPECT_FALSE(summary->has_backslash_path);
  }
}

// With the key absent, the decoder steps over the signature flag whatever its value. Were the
// stray 1 honoured, a signature would be taken from the second node's bytes, and the check on that
// node's id would fail.
TEST(GraphFile, KeyFlagZeroSkipsTheSignatureFlagUnexamined) {
  OldNode n;
  n.id = oid(1);
  Bytes bytes = old_graph_file(3, {n, n});
  // Node 1: id(32) + parents(4) + message(4) + entries(4), then key flag 0 and signature flag.
  const std::size_t flags = 6 + 44;
  ASSERT_EQ(bytes[flags], 0);
  bytes[flags + 1] = 1;  // a stray signature flag after an absent key
  auto decoded = decode_graph_file(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_FALSE((*decoded)[0].author_key);
  EXPECT_FALSE((*decoded)[0].signature);
  EXPECT_EQ((*decoded)[1].version_id, oid(1));
}

TEST(GraphFile, FlagsOtherThanOneReadAsPresentAndTrailingBytesAreIgnored) {
  const std::vector<ChangeNode> nodes{node(oid(1))};
  Bytes bytes = encode_graph_file(refs(nodes));
  // change-id flag (after the two key/signature flags) and authored-at flag set to 2.
  const std::size_t change_flag = 6 + 44 + 2;
  // The flag sits at 52: header 6, id and three counts 44, key and signature flags 2. Setting it
  // promises a value, so 16 bytes are inserted right behind it.
  bytes[change_flag] = 2;
  bytes.insert(bytes.begin() + change_flag + 1, 16, 0xab);
  // 52 + 1 + 16 + 4 = 73: past the flag, the inserted change id and the empty predecessor count.
  // The 8 bytes added next are the time value.
  const std::size_t time_flag = change_flag + 1 + 16 + 4;
  bytes[time_flag] = 2;
  bytes.insert(bytes.begin() + time_flag + 1, 8, 0);
  bytes.insert(bytes.end(), {1, 2, 3});
  auto decoded = decode_graph_file(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE((*decoded)[0].change_id.has_value());
  EXPECT_TRUE((*decoded)[0].authored_at.has_value());
  EXPECT_TRUE(read_graph_summary(bytes));
}

TEST(GraphFile, DecodingFailures) {
  // A node count far beyond the bytes fails as truncated without reserving for it.
  Bytes huge{14, 0, 0x00, 0x09, 0x3d, 0x00};  // 4,000,000
  // Leaves 10 bytes behind the header, less than a single 32-byte id.
  huge.resize(16, 0);
  EXPECT_EQ(decode_graph_file(huge).error().backend_message(), "bundle truncated");
  EXPECT_EQ(read_graph_summary(huge).error().backend_message(), "bundle truncated");

  EXPECT_EQ(decode_graph_file(Bytes{15, 0, 0, 0, 0, 0}).error(),
            codec::CodecError::unsupported_format(15, 14));
  EXPECT_EQ(decode_graph_file(Bytes{0, 0, 0, 0, 0, 0}).error(),
            codec::CodecError::unsupported_format(0, 14));

  OldNode bad;
  bad.id = oid(1);
  bad.message = "ok";
  Bytes bytes = old_graph_file(14, {bad});
  // Offset 46 skips header, id, parent count and message length. 0xff occurs nowhere in valid
  // UTF-8, and the error's index counts from the start of the message.
  bytes[6 + 32 + 4 + 4] = 0xff;  // first message byte
  EXPECT_EQ(decode_graph_file(bytes).error().backend_message(),
            "invalid utf-8 sequence of 1 bytes from index 0");
}

// Staleness is decided from the summary and the nodes in memory. A node with an author key but no
// signature does not count as missing from the file, while a file that holds one is stale.
TEST(GraphFile, Staleness) {
  const std::vector<ChangeNode> nodes{node(oid(1)), node(oid(2), {oid(1)})};
  ChangeNode unsigned_node = node(oid(3), {oid(2)});
  unsigned_node.author_key = codec::PublicKey{};
  const Bytes bytes = encode_graph_file(refs(nodes));
  const std::optional<GraphSummary> summary = *read_graph_summary(bytes);

  std::vector<const ChangeNode*> with_unsigned = refs(nodes);
  with_unsigned.push_back(&unsigned_node);
  EXPECT_FALSE(graph_file_is_stale(summary, refs(nodes)));
  EXPECT_FALSE(graph_file_is_stale(summary, with_unsigned));
  EXPECT_TRUE(graph_file_is_stale(std::nullopt, refs(nodes)));

  const ChangeNode extra = node(oid(4));
  std::vector<const ChangeNode*> more = refs(nodes);
  more.push_back(&extra);
  EXPECT_TRUE(graph_file_is_stale(summary, more));

  // A header with 1 as its second byte still decodes, but the file is stale although its ids
  // match.
  Bytes second = bytes;
  second[1] = 1;
  const std::optional<GraphSummary> odd = *read_graph_summary(second);
  EXPECT_TRUE(decode_graph_file(second));
  EXPECT_TRUE(graph_file_is_stale(odd, refs(nodes)));

  const std::vector<const ChangeNode*> holds_unsigned{&unsigned_node};
  const std::optional<GraphSummary> unsigned_summary =
      *read_graph_summary(encode_graph_file(holds_unsigned));
  EXPECT_TRUE(unsigned_summary->has_unsigned_node);
  EXPECT_TRUE(graph_file_is_stale(unsigned_summary, {}));
}

// The persist encoding must equal a full encode in topological order. For nodes loaded deferred it
// gets there without decoding their manifests; for a stored path with a backslash it returns
// nullopt instead of copying the bytes.
TEST(GraphFile, PersistEncodingCopiesCanonicalBytesAndDeclinesBackslashes) {
  ChangeGraph graph;
  graph_insert_version(graph, node(oid(1), {}, "root", {{"a", oid(9)}}));
  graph_insert_version(graph, node(oid(2), {oid(1)}, "child", {{"a", oid(8)}}));
  const Bytes plain = encode_graph_file(graph_topo_order(graph));
  EXPECT_EQ(encode_graph_for_persist(graph), plain);

  auto shared = std::make_shared<const codec::Bytes>(plain);
  auto deferred = decode_graph_file(*shared, shared);
  ASSERT_TRUE(deferred);
  ChangeGraph loaded;
  for (ChangeNode& n : *deferred) graph_insert_version(loaded, std::move(n));
  EXPECT_EQ(encode_graph_for_persist(loaded), plain);
  // Must come after the encode above, to show that it left the manifest undecoded.
  EXPECT_FALSE(loaded.nodes.begin()->second.manifest.is_decoded());

  OldNode backslash;
  backslash.id = oid(5);
  backslash.entries = {{"dir\\file", oid(1)}};
  auto raw = std::make_shared<const codec::Bytes>(old_graph_file(14, {backslash}));
  auto odd = decode_graph_file(*raw, raw);
  ASSERT_TRUE(odd);
  ChangeGraph with_backslash;
  graph_insert_version(with_backslash, std::move((*odd)[0]));
  EXPECT_EQ(encode_graph_for_persist(with_backslash), std::nullopt);
}

// Header and count take 6 bytes; a sealed map adds the 32-byte recipient, giving 38. A plain entry
// is a 32-byte address and a 32-byte key, 64 in all; a sealed one has an 80-byte envelope in place
// of the key, 112. Escrow entries add an 8-byte number: 72 and 120.
TEST(KeyMaps, SizesAndRoundTrips) {
  PlainKeyring keyring;
  EXPECT_EQ(encode_keyring(keyring).size(), 6u);
  codec::crypto::ContentKey key = codec::crypto::ContentKey::random();
  keyring.emplace(oid(2), key);
  keyring.emplace(oid(1), key);
  const Bytes plain = encode_keyring(keyring);
  EXPECT_EQ(plain.size(), 6u + 2 * 64);
  EXPECT_EQ(plain[6], 1);  // ascending addresses
  EXPECT_EQ(decode_keyring(plain), keyring);

  codec::X25519PublicKey recipient;
  recipient[0] = 0x42;
  SealedKeyring sealed{{oid(1), codec::KeyEnvelope{}}};
  const Bytes sealed_bytes = encode_sealed_keyring(recipient, sealed);
  EXPECT_EQ(sealed_bytes.size(), 38u + 112);
  EXPECT_TRUE(is_sealed_record(sealed_bytes));
  EXPECT_FALSE(is_sealed_record(plain));
  auto back = decode_sealed_keyring(sealed_bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, recipient);
  EXPECT_EQ(back->second, sealed);

  PlainEscrow escrow{{oid(1), {key, 77}}};
  EXPECT_EQ(encode_escrow(escrow).size(), 6u + 72);
  EXPECT_EQ(decode_escrow(encode_escrow(escrow)), escrow);
  SealedEscrow sealed_escrow{{oid(1), {codec::KeyEnvelope{}, 5}}};
  EXPECT_EQ(encode_sealed_escrow(recipient, sealed_escrow).size(), 38u + 120);
  EXPECT_EQ(decode_sealed_escrow(encode_sealed_escrow(recipient, sealed_escrow))->second,
            sealed_escrow);

  Bytes wrong_version = sealed_bytes;
  // Byte 1 holds the sealed record's version, which is counted apart from graph format 14: its
  // limit is 1.
  wrong_version[1] = 2;
  EXPECT_EQ(decode_sealed_keyring(wrong_version).error(),
            codec::CodecError::unsupported_format(2, 1));
  EXPECT_EQ(decode_keyring({}).error().backend_message(), "bundle truncated");
  EXPECT_EQ(decode_sealed_keyring(Bytes{0x80, 0x01, 1}).error().backend_message(),
            "bundle truncated");
}

}  // namespace
}  // namespace varn::core
