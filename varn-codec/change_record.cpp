/*
 * Turns a ChangeNode into the bytes of a change record and back. Writing has one layout, the
 * current one, while reading takes the format version and leaves fields that the version lacks at
 * their empty values. The fields carry no tags, so both directions must visit them in the same
 * order: id, parents, message, manifest, key and signature, change id, predecessors, time, path
 * pairs. A read error at any step ends the record and is passed up. Reading does not verify the id
 * or the signature.
 */
#include "varn-codec/change_record.hpp"

#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/repo_path.hpp"

namespace varn::codec {

namespace {

// Lists reserve room in advance only up to these counts.
constexpr std::size_t kParentsCap = 16;
constexpr std::size_t kPredecessorsCap = 1024;
constexpr std::size_t kPathPairsCap = 65536;

void write_ids(ByteWriter& out, const std::vector<Oid>& ids) {
  out.write_u32_len(ids.size());
  for (const auto& id : ids) out.write_fixed(id);
}

// The cap limits the room reserved, not the length of the list: a record with 20 parents still
// reads whole, and a huge false count fails when the bytes run out.
CodecResult<std::vector<Oid>> read_ids(ByteCursor& in, std::size_t cap) {
  return read_list<Oid>(in, cap, Oid::kSize, [](ByteCursor& c) { return c.read_id32(); });
}

// A path from a record: UTF-8, slashes for backslashes, and safe to use inside the tree.
CodecResult<std::string> read_checked_path(ByteCursor& in, PathCheck check) {
  auto path = in.read_path_text();
  if (!path || check == PathCheck::AsStored) return path;
  // The check runs on the converted path, so a..\b-style input is judged with slashes, in the form
  // the tree would use.
  if (auto ok = validate_repo_path(*path); !ok) return std::unexpected(std::move(ok.error()));
  return path;
}

// The manifest as write_manifest_entries writes it in the bundle form, copied from canonical
// stored bytes instead of decoded and written again: a record of a long history costs a copy.
// Only a restricted entry's holder list is rewritten, keeping the reserved holders. False, and
// nothing written, when the manifest has no such bytes.
bool write_stored_manifest(ByteWriter& out, const Manifest& manifest) {
  // The pointer below refers into this local variant, so raw has to live until the function
  // returns.
  const auto raw = manifest.raw_bytes();
  const auto* stored = std::get_if<RawManifestBytes>(&raw);
  // This test comes before the first write. On false the caller writes the count and entries
  // itself, and a count already written here would appear twice.
  if (stored == nullptr || !manifest.stored_counts()) return false;
  out.write_u32_len(stored->count);
  if (manifest.stored_counts()->restricted == 0) {
    out.write_raw(stored->bytes);
    return true;
  }
  // The bytes were validated when they were read: a failed step here cannot happen, and would
  // only leave the cursor's error unread.
  ByteCursor in(stored->bytes);
  // Marks the end of the stored bytes already dealt with. Suppose the first entry is "secret",
  // restricted to alice and bob: path 4 + 6, address 32 and tag 1 put the holder count at 43, and
  // the list ends at 43 + 4 + 9 + 7 = 63. Bytes 0 to 43 are copied, a count of 0 is written and
  // copied becomes 63.
  std::size_t copied = 0;
  std::vector<std::string_view> kept;
  for (std::uint32_t i = 0; i < stored->count; ++i) {
    (void)in.read_len_slice();
    (void)in.skip(Oid::kSize);
    const std::uint8_t tag = in.read_u8().value_or(0);
    // An embargoed entry has an 8-byte time after its tag. It must be stepped over or the next
    // path would be read from the wrong place.
    if (tag == static_cast<std::uint8_t>(Visibility::Tier::Embargoed)) (void)in.skip(8);
    // Other entries are not written here; they go out with the next bulk copy, or with the one
    // after the loop.
    if (tag != static_cast<std::uint8_t>(Visibility::Tier::Restricted)) continue;
    out.write_raw(stored->bytes.subspan(copied, in.position() - copied));
    const std::uint32_t holders = in.read_u32().value_or(0);
    kept.clear();
    for (std::uint32_t h = 0; h < holders; ++h) {
      const std::string_view name = in.read_len_str_view().value_or(std::string_view{});
      if (is_reserved_holder(name)) kept.push_back(name);
    }
    // The count precedes the names on the wire, so the kept names are gathered first. They are
    // views into the stored bytes, not copies.
    out.write_u32_len(kept.size());
    for (const std::string_view name : kept) out.write_text(name);
    copied = in.position();
  }
  // Writes what follows the last restricted entry, which is nothing if that entry ended the
  // manifest.
  out.write_raw(stored->bytes.subspan(copied));
  return true;
}

}  // namespace

void write_opt_key_and_signature(ByteWriter& out, const std::optional<PublicKey>& key,
                                 const std::optional<Signature>& signature) {
  out.write_opt_fixed(key);
  // A signature without a key is dropped and written as absent. The reader consumes just one byte
  // in that case, so a full signature here would shift every later field.
  out.write_opt_fixed(key ? signature : std::nullopt);
}

void write_opt_change_id(ByteWriter& out, const std::optional<ChangeId>& id) {
  out.write_opt_fixed(id);
}

void write_opt_u64(ByteWriter& out, const std::optional<std::uint64_t>& value) {
  out.write_opt_u64(value);
}

void write_path_pairs(ByteWriter& out, const std::vector<RenamePair>& pairs) {
  out.write_u32_len(pairs.size());
  for (const auto& pair : pairs) {
    out.write_path_text(pair.from);
    out.write_path_text(pair.to);
  }
}

void write_change_record(ByteWriter& out, const ChangeNode& node) {
  out.write_fixed(node.version_id);
  write_ids(out, node.parents);
  out.write_text(node.message);
  // Both routes give a count followed by entries in the bundle form; the second serves manifests
  // without usable stored bytes.
  if (!write_stored_manifest(out, node.manifest)) {
    const ManifestMap& entries = node.manifest.entries();
    out.write_u32_len(entries.size());
    write_manifest_entries(out, entries, /*bundle_form=*/true);
  }
  write_opt_key_and_signature(out, node.author_key, node.signature);
  write_opt_change_id(out, node.change_id);
  write_ids(out, node.predecessors);
  write_opt_u64(out, node.authored_at);
  write_path_pairs(out, node.path_pairs);
}

CodecResult<KeyAndSignature> read_opt_key_and_signature_v3(ByteCursor& in, std::uint8_t version) {
  KeyAndSignature out;
  if (version < 3) return out;
  auto key = in.read_opt_fixed<PublicKey>();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) {
    // Without a key the signature's presence byte is consumed and not examined.
    if (auto skipped = in.read_u8(); !skipped) return std::unexpected(std::move(skipped.error()));
    return out;
  }
  out.key = **key;
  auto signature = in.read_opt_fixed<Signature>();
  if (!signature) return std::unexpected(std::move(signature.error()));
  out.signature = *signature;
  return out;
}

CodecResult<std::optional<ChangeId>> read_opt_id16_v6(ByteCursor& in, std::uint8_t version) {
  // The version is tested before the cursor moves, because in an older record the next byte
  // already belongs to whatever follows. The other versioned readers do the same: a version 7
  // record yields a change id and predecessors but no time and no path pairs.
  if (version < 6) return std::optional<ChangeId>{};
  return in.read_opt_fixed<ChangeId>();
}

CodecResult<std::vector<Oid>> read_id_list_v7(ByteCursor& in, std::uint8_t version) {
  if (version < 7) return std::vector<Oid>{};
  return read_ids(in, kPredecessorsCap);
}

CodecResult<std::optional<std::uint64_t>> read_opt_u64_v11(ByteCursor& in, std::uint8_t version) {
  if (version < 11) return std::optional<std::uint64_t>{};
  return in.read_opt_u64();
}

CodecResult<std::vector<RenamePair>> read_path_pairs_v12(ByteCursor& in, std::uint8_t version,
                                                         PathCheck check) {
  if (version < 12) return std::vector<RenamePair>{};
  // Two empty paths still need a 4-byte length each, so 8 is the least a pair can take.
  return read_list<RenamePair>(in, kPathPairsCap, 8,
                               [check](ByteCursor& c) -> CodecResult<RenamePair> {
                                 auto from = read_checked_path(c, check);
                                 if (!from) return std::unexpected(std::move(from.error()));
                                 auto to = read_checked_path(c, check);
                                 if (!to) return std::unexpected(std::move(to.error()));
                                 return RenamePair{std::move(*from), std::move(*to)};
                               });
}

CodecResult<ChangeNode> read_change_record(ByteCursor& in, std::uint8_t version, PathCheck check) {
  ChangeNode node;
  auto id = in.read_id32();
  if (!id) return std::unexpected(std::move(id.error()));
  // The id is taken as sent and not recomputed, so a caller must verify the node before relying on
  // it.
  node.version_id = *id;
  auto parents = read_ids(in, kParentsCap);
  if (!parents) return std::unexpected(std::move(parents.error()));
  node.parents = std::move(*parents);
  auto message = in.read_len_string();
  if (!message) return std::unexpected(std::move(message.error()));
  node.message = std::move(*message);

  auto count = in.read_u32();
  if (!count) return std::unexpected(std::move(count.error()));
  ManifestMap entries;
  // Nothing is reserved from the count; a false one ends at the first read past the data.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto path = read_checked_path(in, check);
    if (!path) return std::unexpected(std::move(path.error()));
    auto address = in.read_id32();
    if (!address) return std::unexpected(std::move(address.error()));
    auto visibility = read_visibility(in);
    if (!visibility) return std::unexpected(std::move(visibility.error()));
    // A repeated path keeps its later entry. Paths are compared after conversion, so a backslash
    // and a slash spelling of one path are the same key.
    entries.insert_or_assign(std::move(*path), ManifestEntry{*address, std::move(*visibility)});
  }
  node.manifest = manifest_from_entries(std::move(entries));

  auto key_sig = read_opt_key_and_signature_v3(in, version);
  if (!key_sig) return std::unexpected(std::move(key_sig.error()));
  node.author_key = key_sig->key;
  node.signature = key_sig->signature;
  // True for versions 1 and 2, where the step above read no key. This keeps them distinct from a
  // newer record that merely lacks one.
  node.from_unsigned_format = version < 3;
  auto change_id = read_opt_id16_v6(in, version);
  if (!change_id) return std::unexpected(std::move(change_id.error()));
  node.change_id = *change_id;
  auto predecessors = read_id_list_v7(in, version);
  if (!predecessors) return std::unexpected(std::move(predecessors.error()));
  node.predecessors = std::move(*predecessors);
  auto authored_at = read_opt_u64_v11(in, version);
  if (!authored_at) return std::unexpected(std::move(authored_at.error()));
  node.authored_at = *authored_at;
  auto pairs = read_path_pairs_v12(in, version, check);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  node.path_pairs = std::move(*pairs);
  return node;
}

}  // namespace varn::codec
