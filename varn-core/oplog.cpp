#include "varn-core/oplog.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "varn-codec/try_result.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

namespace {

constexpr std::uint8_t kOpLogFormat = 14;
// Room reserved ahead of reading; the counts themselves are not limited.
constexpr std::size_t kRecordReserveCap = 65536;
constexpr std::size_t kPositionSetReserveCap = 64;
constexpr std::size_t kInlineSlots = 5;

void write_opt_bytes(codec::ByteWriter& out, const std::optional<Bytes>& bytes) {
  out.write_presence(bytes.has_value());
  if (bytes) out.write_len_bytes(*bytes);
}

codec::CodecResult<std::optional<Bytes>> read_opt_bytes(codec::ByteCursor& in) {
  auto present = in.read_u8();
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present == 0) return std::optional<Bytes>{};
  auto bytes = in.read_len_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

codec::CodecResult<std::string> read_text(codec::ByteCursor& in) {
  auto bytes = in.read_len_slice();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    return std::unexpected(codec::CodecError::backend("invalid utf-8 in operation log text"));
  }
  return text;
}

codec::CodecResult<OpPositionFiles> read_position_set(codec::ByteCursor& in) {
  OpPositionFiles files;
  VARN_TRY(name, read_text(in));
  files.name = std::move(*name);
  VARN_TRY(working, read_opt_bytes(in));
  files.working = std::move(*working);
  VARN_TRY(tip, read_opt_bytes(in));
  files.tip = std::move(*tip);
  VARN_TRY(tree_hash, read_opt_bytes(in));
  files.tree_hash = std::move(*tree_hash);
  VARN_TRY(next_change, read_opt_bytes(in));
  files.next_change = std::move(*next_change);
  return files;
}

codec::CodecResult<OpRecord> read_record(codec::ByteCursor& in) {
  OpRecord record;
  VARN_TRY(number, in.read_u32());
  record.number = *number;
  VARN_TRY(view_op, in.read_u32());
  record.view_op = *view_op;
  VARN_TRY(time, in.read_u64());
  record.time = *time;
  VARN_TRY(kind, read_text(in));
  record.kind = std::move(*kind);
  VARN_TRY(dock, read_text(in));
  record.dock = std::move(*dock);
  VARN_TRY(description, read_text(in));
  record.description = std::move(*description);
  VARN_TRY(barrier, in.read_u8());
  record.barrier = *barrier != 0;
  for (std::size_t slot = 0; slot < kInlineSlots; ++slot) {
    VARN_TRY(value, read_opt_bytes(in));
    record.view[slot] = std::move(*value);
  }
  VARN_TRY(sets, in.read_u32());
  record.position_files.reserve(std::min<std::size_t>(*sets, kPositionSetReserveCap));
  for (std::uint32_t i = 0; i < *sets; ++i) {
    VARN_TRY(files, read_position_set(in));
    record.position_files.push_back(std::move(*files));
  }
  return record;
}

bool g_oplog_write_fails = false;

codec::CodecError oplog_lock_error(const PathError& error) {
  return store_lock_error(error);
}

codec::CodecError oplog_lock_missing() {
  return codec::CodecError::backend("the operation log was written without the store lock held");
}

}  // namespace

void fail_op_log_write_for_testing(bool fail) {
  g_oplog_write_fails = fail;
}

Bytes encode_op_log(const std::vector<OpRecord>& records) {
  codec::ByteWriter out;
  out.write_u8(kOpLogFormat);
  out.write_u8(0);
  out.write_u32(static_cast<std::uint32_t>(records.size()));
  for (const OpRecord& record : records) {
    out.write_u32(record.number);
    out.write_u32(record.view_op);
    out.write_u64(record.time);
    out.write_text(record.kind);
    out.write_text(record.dock);
    out.write_text(record.description);
    out.write_u8(record.barrier ? 1 : 0);
    for (std::size_t slot = 0; slot < kInlineSlots; ++slot) write_opt_bytes(out, record.view[slot]);
    out.write_u32(static_cast<std::uint32_t>(record.position_files.size()));
    for (const OpPositionFiles& files : record.position_files) {
      out.write_text(files.name);
      write_opt_bytes(out, files.working);
      write_opt_bytes(out, files.tip);
      write_opt_bytes(out, files.tree_hash);
      write_opt_bytes(out, files.next_change);
    }
  }
  for (std::size_t slot = kInlineSlots; slot < kViewSlots; ++slot) {
    out.write_u32(static_cast<std::uint32_t>(records.size()));
    for (const OpRecord& record : records) write_opt_bytes(out, record.view[slot]);
  }
  return std::move(out.buffer());
}

codec::CodecResult<std::vector<OpRecord>> decode_op_log(std::span<const std::uint8_t> bytes) {
  codec::ByteCursor in(bytes);
  VARN_TRY(version, in.read_u8());
  if (*version < 1 || *version > kOpLogFormat) {
    return std::unexpected(codec::CodecError::unsupported_format(*version, kOpLogFormat));
  }
  VARN_TRY(reserved, in.read_u8());
  VARN_TRY(count, in.read_u32());
  std::vector<OpRecord> records;
  records.reserve(std::min<std::size_t>(*count, kRecordReserveCap));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto record = read_record(in);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  for (std::size_t slot = kInlineSlots; slot < kViewSlots; ++slot) {
    if (in.at_end()) break;
    VARN_TRY(entries, in.read_u32());
    for (std::uint32_t k = 0; k < *entries; ++k) {
      VARN_TRY(value, read_opt_bytes(in));
      if (k < records.size()) records[k].view[slot] = std::move(*value);
    }
  }
  return records;
}

codec::CodecResult<std::vector<OpRecord>> load_op_log(const StoreLayout& layout) {
  const std::filesystem::path file = ops_path(layout);
  auto bytes = read_with_retry(file);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<OpRecord>{};
    return std::unexpected(read_file_error(file, bytes.error()));
  }
  auto records = decode_op_log(*bytes);
  // A version this build does not read keeps its kind, named: it may be a newer varn's.
  if (!records) return std::unexpected(named_file_error(file, records.error()));
  return records;
}

codec::CodecResult<void> write_op_log(const StoreLayout& layout,
                                      const std::vector<OpRecord>& records) {
  if (g_oplog_write_fails) {
    return std::unexpected(codec::CodecError::backend("operation log write refused for testing"));
  }
  const Bytes bytes = encode_op_log(records);
  if (auto written = write_atomic(ops_path(layout), bytes); !written) {
    return std::unexpected(write_file_error(ops_path(layout), written.error()));
  }
  return {};
}

OpRecord capture_op_view(const StoreLayout& layout) {
  // The view rows in slot order, then the four position files, read in one pass.
  std::vector<EntryKind> rows(kViewSlots, EntryKind::kHeads);
  for (const EntrySpec& spec : store_entry_table()) {
    if (spec.view_class == ViewClass::kView) rows[spec.view_slot] = spec.kind;
  }
  rows.insert(rows.end(),
              {EntryKind::kWorking, EntryKind::kTip, EntryKind::kTreeHash, EntryKind::kNextChange});
  std::vector<std::optional<Bytes>> files = view_file_snapshot(rows, layout);
  OpRecord record;
  for (std::size_t slot = 0; slot < kViewSlots; ++slot) record.view[slot] = std::move(files[slot]);
  OpPositionFiles main;
  main.name = "main";
  main.working = std::move(files[kViewSlots]);
  main.tip = std::move(files[kViewSlots + 1]);
  main.tree_hash = std::move(files[kViewSlots + 2]);
  main.next_change = std::move(files[kViewSlots + 3]);
  record.position_files.push_back(std::move(main));
  return record;
}

codec::CodecResult<OpRecord> record_op(const StoreLayout& layout, std::string_view kind,
                                       std::string_view dock, std::string_view description,
                                       bool barrier, std::uint64_t time) {
  auto lock = acquire_store_lock(layout);
  if (!lock) return std::unexpected(oplog_lock_error(lock.error()));
  return record_op_locked(*lock, layout, kind, dock, description, barrier, time);
}

codec::CodecResult<OpRecord> record_op_locked(const StoreLock& held, const StoreLayout& layout,
                                              std::string_view kind, std::string_view dock,
                                              std::string_view description, bool barrier,
                                              std::uint64_t time) {
  if (!held.held()) return std::unexpected(oplog_lock_missing());
  auto records = load_op_log(layout);
  if (!records) return std::unexpected(std::move(records.error()));
  OpRecord record = capture_op_view(layout);
  record.number = static_cast<std::uint32_t>(records->size() + 1);
  record.view_op = record.number;
  record.time = time;
  record.kind = std::string(kind);
  record.dock = std::string(dock);
  record.description = std::string(description);
  record.barrier = barrier;
  records->push_back(record);
  if (auto written = write_op_log(layout, *records); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

std::vector<codec::Oid> op_heads(const OpRecord& record) {
  std::vector<codec::Oid> heads;
  if (!record.view[0]) return heads;
  const Bytes& bytes = *record.view[0];
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    if (auto id = codec::Oid::from_span(std::span(bytes).subspan(at, 32))) heads.push_back(*id);
  }
  return heads;
}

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

std::optional<std::uint32_t> current_view_op(std::span<const OpRecord> records) {
  if (records.empty()) return std::nullopt;
  return records.back().view_op;
}

std::expected<UndoPlan, UndoRefusal> plan_undo(std::span<const OpRecord> records) {
  constexpr std::string_view kNothingRecorded = "nothing to undo — no operations recorded yet";
  const std::optional<std::uint32_t> current = current_view_op(records);
  if (!current || *current == 0 || *current > records.size()) {
    return std::unexpected(UndoRefusal::text(std::string(kNothingRecorded)));
  }
  const OpRecord& undone = records[*current - 1];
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
  if (n >= current) return {};
  for (const OpRecord& record : records) {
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

std::expected<OpRecord, UndoRefusal> append_view_restore(
    const StoreLock& held, const StoreLayout& layout, std::vector<OpRecord> records,
    std::uint32_t target, std::string_view kind, std::string_view dock,
    std::string_view description, std::uint64_t time) {
  if (!held.held())
    return std::unexpected(UndoRefusal::text(codec::codec_error_display(oplog_lock_missing())));
  if (target == 0 || target > records.size()) {
    return std::unexpected(UndoRefusal::text(fmt::format("no operation {} in the log", target)));
  }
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
  record.view_op = target;
  record.time = time;
  record.kind = std::string(kind);
  record.dock = std::string(dock);
  record.description = std::string(description);
  record.barrier = false;
  record.view = source.view;
  record.position_files = source.position_files;
  records.push_back(record);
  if (auto written = write_op_log(layout, records); !written) {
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
        UndoRefusal::text(codec::codec_error_display(oplog_lock_error(lock.error()))));
  }
  auto records = oplog_load_for_step(layout);
  if (!records) return std::unexpected(std::move(records.error()));
  return step(*lock, std::move(*records));
}

}  // namespace

std::expected<ViewRestore, UndoRefusal> undo_op(const StoreLayout& layout, std::string_view dock,
                                                std::uint64_t time) {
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
