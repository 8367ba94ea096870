#pragma once
// The operation log's view steps: undo and op restore re-apply an earlier record's snapshot and
// append a record saying so; the log only grows. The file and its records are
// store/op_log_file.hpp's; this sits above the engine, whose view state applies a snapshot.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/store/layout.hpp"
#include "varn-core/store/op_log_file.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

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
std::expected<ViewRestore, UndoRefusal> restore_op(const StoreLayout& layout, std::string_view dock,
                                                   std::uint32_t n, std::uint64_t time);

// The refusal's text: the message, or the barrier text with the reason its kind gives.
std::string barrier_refusal_message(const UndoRefusal& refusal);

}  // namespace varn::core
