#include "varn-core/store/op_log_file.hpp"

#include <filesystem>
#include <system_error>

#include "varn-codec/try_result.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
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

}  // namespace

codec::CodecError oplog_lock_missing() {
  return codec::CodecError::backend("the operation log was written without the store lock held");
}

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

}  // namespace varn::core
