/*
 * Decides whether the working view may go back to an earlier logged operation, and carries out the
 * step by appending to the log, not by cutting it. The planners work on loaded records alone;
 * check_undo and check_restore wrap them for an answer without a change, while undo_op and
 * restore_op lock the store, load the log, plan and write. A record's view_op names the operation
 * whose view stood after it, and undo starts from the last one. Barrier operations stop a step
 * back across them, and barrier_refusal_message words the refusal.
 */
#include "varn-core/oplog.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

// Leaves kind at its default, which barrier_refusal_message must see as kText to return the
// message unchanged.
UndoRefusal UndoRefusal::text(std::string message) {
  UndoRefusal refusal;
  refusal.message = std::move(message);
  return refusal;
}

UndoRefusal UndoRefusal::barrier(const OpRecord& record) {
  UndoRefusal refusal;
  refusal.kind = Kind::kBarrier;
  refusal.barrier_kind = record.kind;
  refusal.barrier_description = record.description;
  refusal.barrier_number = record.number;
  return refusal;
}

// The last record's own number would be wrong here, because undo and restore append records too:
// after operations 1 to 3 and one undo, record 4 has view_op 2.
std::optional<std::uint32_t> current_view_op(std::span<const OpRecord> records) {
  if (records.empty()) return std::nullopt;
  return records.back().view_op;
}

// Goes one back from the current view, so repeated undos keep walking back and do not undo each
// other: from 3 the targets are 2, then 1, and the next undo is refused.
std::expected<UndoPlan, UndoRefusal> plan_undo(std::span<const OpRecord> records) {
  constexpr std::string_view kNothingRecorded = "nothing to undo — no operations recorded yet";
  const std::optional<std::uint32_t> current = current_view_op(records);
  // Operation n sits at index n - 1, so 0 or a number past the end has to be turned away before
  // the lookup below.
  if (!current || *current == 0 || *current > records.size()) {
    return std::unexpected(UndoRefusal::text(std::string(kNothingRecorded)));
  }
  const OpRecord& undone = records[*current - 1];
  // Checked before the test for operation 1, so a barrier there is reported as a barrier.
  if (undone.barrier) return std::unexpected(UndoRefusal::barrier(undone));
  if (*current == 1) {
    return std::unexpected(UndoRefusal::text("nothing to undo — already at the initial operation"));
  }
  return UndoPlan{undone.kind, *current, *current - 1};
}

std::expected<void, UndoRefusal> plan_restore(std::span<const OpRecord> records, std::uint32_t n) {
  if (n == 0 || n > records.size()) {
    return std::unexpected(
        UndoRefusal::text(fmt::format("no operation {} in the log (see `varn op log`)", n)));
  }
  const std::uint32_t current = current_view_op(records).value_or(0);
  // Staying or moving forward takes nothing back, so barriers do not matter.
  if (n >= current) return {};
  for (const OpRecord& record : records) {
    // Looks for a barrier after n, up to and including the current view. With the view at 5 and a
    // barrier at 3, going to 2 is refused but 3 is allowed, since the barrier's own result then
    // still stands. The first match in log order is the one named.
    if (record.barrier && n < record.view_op && record.view_op <= current) {
      return std::unexpected(UndoRefusal::barrier(record));
    }
  }
  return {};
}

namespace {

std::expected<std::vector<OpRecord>, UndoRefusal> oplog_load_for_step(const StoreLayout& layout) {
  auto records = load_op_log(layout);
  if (!records)
    return std::unexpected(UndoRefusal::text(codec::codec_error_display(records.error())));
  return std::move(*records);
}

}  // namespace

// Reads the log without the lock, so the answer can be out of date when the step runs; undo_op
// plans again under the lock.
std::expected<void, UndoRefusal> check_undo(const StoreLayout& layout) {
  auto records = oplog_load_for_step(layout);
  if (!records) return std::unexpected(std::move(records.error()));
  auto plan = plan_undo(*records);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return {};
}

std::expected<void, UndoRefusal> check_restore(const StoreLayout& layout, std::uint32_t n) {
  auto records = oplog_load_for_step(layout);
  if (!records) return std::unexpected(std::move(records.error()));
  return plan_restore(*records, n);
}

namespace {

// The position's files are its working state, named as a failed persist of them is.
std::string view_write_error_text(const std::filesystem::path& file, const std::error_code& error) {
  if (file.empty()) return error.message();
  return fmt::format("write working state: {}: {}", file.string(), error.message());
}

}  // namespace

// The view is applied first and logged second, so the log does not name a view that failed to
// apply. If the log then refuses the record, the captured view is put back, and a failure of that
// is added to the message.
std::expected<OpRecord, UndoRefusal> append_view_restore(
    const StoreLock& held, const StoreLayout& layout, std::vector<OpRecord> records,
    std::uint32_t target, std::string_view kind, std::string_view dock,
    std::string_view description, std::uint64_t time) {
  if (!held.held())
    return std::unexpected(UndoRefusal::text(codec::codec_error_display(oplog_lock_missing())));
  if (target == 0 || target > records.size()) {
    return std::unexpected(UndoRefusal::text(fmt::format("no operation {} in the log", target)));
  }
  // Points into the records parameter, which must stay unchanged until the new record has copied
  // from it.
  const OpRecord& source = records[target - 1];
  // What stands now, to be put back should the log refuse the record that would name the new view.
  const OpRecord before = capture_op_view(layout);
  std::filesystem::path failed_file;
  if (auto applied = apply_op_view(source.view, source.position_files, layout, &failed_file);
      !applied) {
    return std::unexpected(UndoRefusal::text(view_write_error_text(failed_file, applied.error())));
  }
  OpRecord record;
  record.number = static_cast<std::uint32_t>(records.size() + 1);
  // Number and view part here: restoring to 2 in a log of 4 writes number 5 with view_op 2, and
  // the next undo goes to 1.
  record.view_op = target;
  record.time = time;
  record.kind = std::string(kind);
  record.dock = std::string(dock);
  record.description = std::string(description);
  record.barrier = false;
  // Copied so that this record can be a target itself: a restore reads the target's own view and
  // files and does not follow its view_op.
  record.view = source.view;
  record.position_files = source.position_files;
  if (auto written = append_op_log(held, layout, record); !written) {
    std::string message = codec::codec_error_display(written.error());
    if (auto restored = apply_op_view(before.view, before.position_files, layout, &failed_file);
        !restored) {
      message += fmt::format("; the view could not be put back as it was: {}",
                             view_write_error_text(failed_file, restored.error()));
    }
    return std::unexpected(UndoRefusal::text(std::move(message)));
  }
  return record;
}

namespace {

// Takes the store lock and runs the step under it; a lock that cannot be taken is the refusal.
template <class Step>
std::expected<ViewRestore, UndoRefusal> oplog_locked_step(const StoreLayout& layout, Step&& step) {
  auto lock = acquire_store_lock(layout);
  if (!lock) {
    return std::unexpected(
        UndoRefusal::text(codec::codec_error_display(store_lock_error(lock.error()))));
  }
  // Loaded after the lock is taken, so the plan, the new number and the append all rest on the
  // same log. The lock object lives until the step has returned.
  auto records = oplog_load_for_step(layout);
  if (!records) return std::unexpected(std::move(records.error()));
  return step(*lock, std::move(*records));
}

}  // namespace

std::expected<ViewRestore, UndoRefusal> undo_op(const StoreLayout& layout, std::string_view dock,
                                                std::uint64_t time) {
  // The lambda states its return type because its returns differ, a refusal in some places and a
  // ViewRestore in another, and the compiler could not deduce one type.
  return oplog_locked_step(
      layout,
      [&](const StoreLock& held,
          std::vector<OpRecord> records) -> std::expected<ViewRestore, UndoRefusal> {
        auto plan = plan_undo(records);
        if (!plan) return std::unexpected(std::move(plan.error()));
        const std::string description = fmt::format("undid op {} ({})", plan->undone, plan->kind);
        auto record = append_view_restore(held, layout, std::move(records), plan->target, "undo",
                                          dock, description, time);
        if (!record) return std::unexpected(std::move(record.error()));
        return ViewRestore{std::move(*record), plan->target};
      });
}

std::expected<ViewRestore, UndoRefusal> restore_op(const StoreLayout& layout, std::string_view dock,
                                                   std::uint32_t n, std::uint64_t time) {
  return oplog_locked_step(
      layout,
      [&](const StoreLock& held,
          std::vector<OpRecord> records) -> std::expected<ViewRestore, UndoRefusal> {
        if (auto planned = plan_restore(records, n); !planned) {
          return std::unexpected(std::move(planned.error()));
        }
        auto record = append_view_restore(held, layout, std::move(records), n, "restore", dock,
                                          fmt::format("restored to op {}", n), time);
        if (!record) return std::unexpected(std::move(record.error()));
        return ViewRestore{std::move(*record), n};
      });
}

std::string barrier_refusal_message(const UndoRefusal& refusal) {
  if (refusal.kind == UndoRefusal::Kind::kText) return refusal.message;
  // Stays in place for barrier kinds that the chain below does not name.
  std::string_view reason =
      "this operation changed permission or key state that undo cannot retract.";
  if (refusal.barrier_kind == "push") {
    reason =
        "a push discloses; it cannot be retracted by undo. to reverse a published change, record "
        "a new change or `varn maroon` the path.";
  } else if (refusal.barrier_kind == "burn") {
    reason =
        "a burn destroyed an object's bytes and recorded a signed tombstone; undo cannot "
        "un-destroy them. the forward fix is to re-seal the path restricted (`varn migrate "
        "<path> restricted=<you>`) or remove it at tip — and to rotate the leaked secret itself.";
  } else if (refusal.barrier_kind == "grant") {
    reason =
        "a grant hands a content key to a peer; undo cannot recall it. to cut off access going "
        "forward, `varn maroon` the path from that identity.";
  } else if (refusal.barrier_kind == "maroon") {
    reason =
        "a maroon is an audited, one-way revocation; undo cannot reinstate a key. re-grant "
        "explicitly to restore access.";
  } else if (refusal.barrier_kind == "pull-grants") {
    reason =
        "pull-grants filed keys into your keyring; undo only moves view pointers, never keys, so "
        "there is nothing for it to reverse.";
  }
  return fmt::format("refusing to undo across a barrier (op {}, {}).\n      {}",
                     refusal.barrier_number, refusal.barrier_description, reason);
}

}  // namespace varn::core
