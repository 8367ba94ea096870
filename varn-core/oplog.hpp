#pragma once
// The operation log: the `ops` file of a position, one record per operation that changed the
// position, each carrying a snapshot of the position's view state as the operation left it. The
// log only grows; undo and restore append records that re-apply an earlier snapshot.
//
// Recording reads, appends and rewrites the whole file under the store lock, so two verbs that
// finish at the same moment both keep their record. The lock is not re-entrant: a caller that
// holds it already uses the forms taking the held lock, which never take it again.

#include <array>
#include <cstdint>
#include <expected>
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

// Makes every write of the log fail until called with false, so tests can watch what a failed
// append leaves behind.
void fail_op_log_write_for_testing(bool fail);

// The heads of a record's snapshot: its heads slot in 32-byte steps, a short tail ignored.
std::vector<codec::Oid> op_heads(const OpRecord& record);

// Why a view step (undo, op restore) is refused: a plain message, or the barrier operation it
// would cross.
struct UndoRefusal {
  enum class Kind : std::uint8_t { kText, kBarrier };
  Kind kind = Kind::kText;
  std::string message;  // kText
  std::string barrier_kind;
  std::string barrier_description;
  std::uint32_t barrier_number = 0;

  static UndoRefusal text(std::string message);
  static UndoRefusal barrier(const OpRecord& record);
  bool operator==(const UndoRefusal&) const = default;
};

struct UndoPlan {
  std::string kind;  // the undone operation's
  std::uint32_t undone = 0;
  std::uint32_t target = 0;
  bool operator==(const UndoPlan&) const = default;
};

// The newly appended record of a view step and the operation whose view it re-applied.
struct ViewRestore {
  OpRecord record;
  std::uint32_t target = 0;
};

// The view operation of the log: the newest record's `view_op`; none for an empty log.
std::optional<std::uint32_t> current_view_op(std::span<const OpRecord> records);

std::expected<UndoPlan, UndoRefusal> plan_undo(std::span<const OpRecord> records);
std::expected<void, UndoRefusal> plan_restore(std::span<const OpRecord> records, std::uint32_t n);

// Load the log and plan; nothing is written.
std::expected<void, UndoRefusal> check_undo(const StoreLayout& layout);
std::expected<void, UndoRefusal> check_restore(const StoreLayout& layout, std::uint32_t n);

// Under the held store lock: re-applies the target record's view, then appends a record saying
// so. When the log cannot be written the view that stood before is put back, so the newest
// record still names the view the position holds.
std::expected<OpRecord, UndoRefusal> append_view_restore(
    const StoreLock& held, const StoreLayout& layout, std::vector<OpRecord> records,
    std::uint32_t target, std::string_view kind, std::string_view dock,
    std::string_view description, std::uint64_t time);

// Each holds the store lock from reading the log through the append, so an operation recorded
// meanwhile cannot make the plan stale.
std::expected<ViewRestore, UndoRefusal> undo_op(const StoreLayout& layout, std::string_view dock,
                                                std::uint64_t time);
std::expected<ViewRestore, UndoRefusal> restore_op(const StoreLayout& layout,
                                                   std::string_view dock, std::uint32_t n,
                                                   std::uint64_t time);

// The refusal's text: the message, or the barrier text with the reason its kind gives.
std::string barrier_refusal_message(const UndoRefusal& refusal);

}  // namespace varn::core
