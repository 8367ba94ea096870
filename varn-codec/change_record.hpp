#pragma once
// Change records: the byte form of one change node inside a bundle body, field by field, each
// optional field read only from the format versions that carry it. The graph file writes and
// reads its nodes with the same field writers and version-aware readers.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// The whole record; manifest visibilities in the bundle form, so no identity name travels.
void write_change_record(ByteWriter& out, const ChangeNode& node);
// Fields 5 and 6; a signature is written only together with its key.
void write_opt_key_and_signature(ByteWriter& out, const std::optional<PublicKey>& key,
                                 const std::optional<Signature>& signature);
void write_opt_change_id(ByteWriter& out, const std::optional<ChangeId>& id);
void write_opt_u64(ByteWriter& out, const std::optional<std::uint64_t>& value);
void write_path_pairs(ByteWriter& out, const std::vector<RenamePair>& pairs);

struct KeyAndSignature {
  std::optional<PublicKey> key;
  std::optional<Signature> signature;
};

// Version-aware readers: a field newer than the document is not read and takes its default.
CodecResult<KeyAndSignature> read_opt_key_and_signature_v3(ByteCursor& in, std::uint8_t version);
CodecResult<std::optional<ChangeId>> read_opt_id16_v6(ByteCursor& in, std::uint8_t version);
CodecResult<std::vector<Oid>> read_id_list_v7(ByteCursor& in, std::uint8_t version);
CodecResult<std::optional<std::uint64_t>> read_opt_u64_v11(ByteCursor& in, std::uint8_t version);
// Whether paths read from a record must pass the repository path check. Records from another
// party (bundles) always do; the repository's own graph file reads its paths as stored.
enum class PathCheck : std::uint8_t { Validate, AsStored };

// Texts must be UTF-8; backslashes become slashes; with Validate each path must pass the
// repository path check.
CodecResult<std::vector<RenamePair>> read_path_pairs_v12(ByteCursor& in, std::uint8_t version,
                                                         PathCheck check = PathCheck::Validate);

// A whole record from a document of the given format version. With Validate, manifest paths and
// path pairs are checked with the repository path validator after backslashes become slashes.
CodecResult<ChangeNode> read_change_record(ByteCursor& in, std::uint8_t version,
                                           PathCheck check = PathCheck::Validate);

}  // namespace varn::codec
