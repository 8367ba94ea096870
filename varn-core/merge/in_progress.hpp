#pragma once
// The stopped operation: what a merging verb that ended on conflicts leaves in the position's
// `in-progress` file, so that `--continue` can close or replay it and `--abort` can put back the
// view it started from. At most one is recorded per position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

struct InProgressOp {
  // The verb that stopped, as its command row spells it.
  std::string verb;
  // What it was run on, as typed; may be empty.
  std::string detail;
  // The conflicts as the stop recorded them; empty unless `target` is set.
  ConflictMap conflicts_at_stop;
  // Resolutions given while the stop stood: base, resolved content in the `ours` slot, theirs.
  ConflictMap resolutions;
  // The last operation-log record when the verb started; 0 for an empty or unreadable log.
  std::uint32_t return_to_op = 0;
  // The version a `cherry-pick` or `revert` replays on `--continue`.
  std::optional<codec::Oid> target;
  bool operator==(const InProgressOp&) const = default;
};

InProgressOp in_progress_new(std::string_view verb, std::string_view detail,
                             std::uint32_t return_to_op);
InProgressOp in_progress_with_target(std::string_view verb, std::string_view detail,
                                     std::uint32_t return_to_op, const codec::Oid& target,
                                     ConflictMap conflicts_at_stop);
// "{verb} {detail}", or the verb alone when the detail is empty.
std::string in_progress_label(const InProgressOp& op);

codec::Bytes encode_in_progress(const InProgressOp& op);
codec::CodecResult<InProgressOp> decode_in_progress(codec::ByteView bytes);

// The position's record, decoded; none when no stop is recorded.
codec::CodecResult<std::optional<InProgressOp>> load_in_progress_op(const StoreLayout& layout);

// Remembers `resolution` for the path only while the path's conflict is still the one the stop
// recorded; answers whether the record changed (and so must be written back).
bool note_resolution_at_stop(InProgressOp& op, std::string_view path,
                             const ConflictRecord& conflict, const codec::Oid& resolution);

}  // namespace varn::core
