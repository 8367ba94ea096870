#pragma once
// The operation log's file: the `ops` file of a position, one record per operation that changed
// the position, each carrying a snapshot of the position's view state as the operation left it.
// Here: the records, their encoding, and reading, capturing and appending them; undo and op
// restore, which re-apply a snapshot, sit above the engine (varn-core/oplog.hpp).
//
// Recording appends under the store lock, so two verbs that finish at the same moment both keep
// their record. The record is written in place after the last one, with the trailing sections
// moved behind it, through a journal at the file's end that readers settle: a crash at any step
// leaves a log that reads with the record or without it. A file not as this build writes it
// (an older or hand-made one) is rewritten whole instead, once. The lock is not re-entrant: a
// caller that holds it already uses the forms taking the held lock, which never take it again.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

inline constexpr std::size_t kViewSlots = 8;

// The position's own files as an operation left them, under the position's name.
struct OpPositionFiles {
  std::string name;
  std::optional<Bytes> working;
  std::optional<Bytes> tip;
  std::optional<Bytes> tree_hash;
  std::optional<Bytes> next_change;
  bool operator==(const OpPositionFiles&) const = default;
};

struct OpRecord {
  std::uint32_t number = 0;
  std::uint32_t view_op = 0;
  std::uint64_t time = 0;
  std::string kind;
  std::string dock;
  std::string description;
  bool barrier = false;
  // Slot 0 heads, 1 working-change, 2 conflicts, 3 dock, 4 abandoned, 5 bisect, 6 resolved,
  // 7 in-progress; absent when the entry's file did not exist or could not be read.
  std::array<std::optional<Bytes>, kViewSlots> view;
  std::vector<OpPositionFiles> position_files;
  bool operator==(const OpRecord&) const = default;
};

Bytes encode_op_log(const std::vector<OpRecord>& records);
codec::CodecResult<std::vector<OpRecord>> decode_op_log(std::span<const std::uint8_t> bytes);

// A missing file is an empty log.
codec::CodecResult<std::vector<OpRecord>> load_op_log(const StoreLayout& layout);
codec::CodecResult<void> write_op_log(const StoreLayout& layout,
                                      const std::vector<OpRecord>& records);

// The position's view entries and its "main" position files as they stand now.
OpRecord capture_op_view(const StoreLayout& layout);

// Appends one record under the store lock; the log is unchanged on failure.
codec::CodecResult<OpRecord> record_op(const StoreLayout& layout, std::string_view kind,
                                       std::string_view dock, std::string_view description,
                                       bool barrier, std::uint64_t time);
// The same under the store lock the caller already holds.
codec::CodecResult<OpRecord> record_op_locked(const StoreLock& held, const StoreLayout& layout,
                                              std::string_view kind, std::string_view dock,
                                              std::string_view description, bool barrier,
                                              std::uint64_t time);

// Appends the record as it is after the log's last, under the held lock; the log reads as before
// on failure.
codec::CodecResult<void> append_op_log(const StoreLock& held, const StoreLayout& layout,
                                       const OpRecord& record);

// Makes every write of the log fail until called with false, so tests can watch what a failed
// append leaves behind.
void fail_op_log_write_for_testing(bool fail);

// The heads of a record's snapshot: its heads slot in 32-byte steps, a short tail ignored.
std::vector<codec::Oid> op_heads(const OpRecord& record);

// The refusal of an append made without the store lock held.
codec::CodecError oplog_lock_missing();

}  // namespace varn::core
