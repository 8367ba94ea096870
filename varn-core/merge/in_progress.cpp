/*
 * Builds, stores and reads back the record of an operation that has stopped before its end, with
 * the conflicts open at the stop and the resolutions made since. Encoding and decoding must agree
 * on the order of the fields, and the decoder also takes a shorter form that ends after
 * `return_to_op`. Loading adds the file's name to the errors it can. Resolutions enter the record
 * one at a time, each checked against the conflicts noted at the stop.
 */
#include "varn-core/merge/in_progress.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-codec/invariant.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/position_files.hpp"

namespace varn::core {

namespace {

using codec::CodecResult;

// Target byte values of the record.
constexpr std::uint8_t kInProgressNoTarget = 0;
// These values are part of the stored form, so changing one makes existing records read wrongly or
// be refused.
constexpr std::uint8_t kInProgressHasTarget = 1;

}  // namespace

InProgressOp in_progress_new(std::string_view verb, std::string_view detail,
                             std::uint32_t return_to_op) {
  InProgressOp op;
  op.verb = std::string(verb);
  op.detail = std::string(detail);
  op.return_to_op = return_to_op;
  return op;
}

// Starts from the plain record and adds what was open at the stop. `resolutions` begins empty and
// is filled by note_resolution_at_stop.
InProgressOp in_progress_with_target(std::string_view verb, std::string_view detail,
                                     std::uint32_t return_to_op, const codec::Oid& target,
                                     ConflictMap conflicts_at_stop) {
  InProgressOp op = in_progress_new(verb, detail, return_to_op);
  op.target = target;
  op.conflicts_at_stop = std::move(conflicts_at_stop);
  return op;
}

std::string in_progress_label(const InProgressOp& op) {
  if (op.detail.empty()) return op.verb;
  return op.verb + " " + op.detail;
}

// Writes the header, verb, detail, `return_to_op`, target tag with the id if there is one, then
// the two maps. The maps are written with or without a target, and conflicts_at_stop must come
// first because nothing in the bytes read here tells them apart.
codec::Bytes encode_in_progress(const InProgressOp& op) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_text(op.verb);
  w.write_text(op.detail);
  w.write_u32(op.return_to_op);
  if (op.target) {
    w.write_u8(kInProgressHasTarget);
    w.write_fixed(*op.target);
  } else {
    w.write_u8(kInProgressNoTarget);
  }
  encode_resolved(w, op.conflicts_at_stop);
  encode_resolved(w, op.resolutions);
  auto bytes = std::move(w).finish();
  // Only a text or map past 2^32-1 entries fails, which no stop can hold.
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return std::move(*bytes);
}

CodecResult<InProgressOp> decode_in_progress(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  if (auto header = cursor.read_format_header(); !header) {
    return std::unexpected(std::move(header.error()));
  }
  InProgressOp op;
  auto verb = cursor.read_len_string();
  if (!verb) return std::unexpected(std::move(verb.error()));
  op.verb = std::move(*verb);
  auto detail = cursor.read_len_string();
  if (!detail) return std::unexpected(std::move(detail.error()));
  op.detail = std::move(*detail);
  auto return_to_op = cursor.read_u32();
  if (!return_to_op) return std::unexpected(std::move(return_to_op.error()));
  op.return_to_op = *return_to_op;
  // Records written before a stop could name a version end here.
  if (cursor.at_end()) return op;

  // Once a record goes past `return_to_op`, the tag and both maps are required; one cut off inside
  // them is an error and not a shorter form.
  auto tag = cursor.read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag == kInProgressHasTarget) {
    auto target = cursor.read_id32();
    if (!target) return std::unexpected(std::move(target.error()));
    op.target = *target;
  } else if (*tag != kInProgressNoTarget) {
    return std::unexpected(
        codec::CodecError::backend(fmt::format("in-progress target tag {}", *tag)));
  }
  auto at_stop = decode_conflict_map(cursor);
  if (!at_stop) return std::unexpected(std::move(at_stop.error()));
  op.conflicts_at_stop = std::move(*at_stop);
  auto resolutions = decode_conflict_map(cursor);
  if (!resolutions) return std::unexpected(std::move(resolutions.error()));
  op.resolutions = std::move(*resolutions);
  return op;
}

CodecResult<std::optional<InProgressOp>> load_in_progress_op(const StoreLayout& layout) {
  // A record that does not read or decode names its file; a format the build does not know
  // keeps its own kind, which the refusal's code reports, named as well.
  const auto named = [&](codec::CodecError error) {
    // Errors of other kinds are returned as they are, without the file's name.
    if (error.kind() != codec::CodecErrorKind::Backend &&
        error.kind() != codec::CodecErrorKind::UnsupportedFormat) {
      return error;
    }
    return named_file_error(in_progress_path(layout), error);
  };
  auto record = load_in_progress(layout);
  if (!record) return std::unexpected(named(std::move(record.error())));
  // No stored record is a success holding an empty optional, which keeps "nothing in progress"
  // apart from a failed read.
  if (!*record) return std::optional<InProgressOp>{};
  auto op = decode_in_progress((*record)->bytes);
  if (!op) return std::unexpected(named(std::move(op.error())));
  return std::optional(std::move(*op));
}

// Returns true only when the path was in conflict at the stop and the conflict is still the same
// one; otherwise the record is left unchanged.
bool note_resolution_at_stop(InProgressOp& op, std::string_view path,
                             const ConflictRecord& conflict, const codec::Oid& resolution) {
  const auto found = op.conflicts_at_stop.find(std::string(path));
  if (found == op.conflicts_at_stop.end()) return false;
  // The defaulted comparison is the rule: both bases absent or both equal, and both sides equal.
  if (!(found->second == conflict)) return false;
  // A conflict of base b, ours o and theirs t resolved as r is stored as b, r, t. Noting the same
  // path again replaces the earlier resolution, while conflicts_at_stop keeps its entry so that
  // the comparison above still works.
  op.resolutions.insert_or_assign(found->first,
                                  ConflictRecord{conflict.base, resolution, conflict.theirs});
  return true;
}

}  // namespace varn::core
