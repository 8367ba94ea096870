#include "varn-core/oplog.hpp"

#include <system_error>

#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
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

#define VARN_TRY_ASSIGN(target, expr)                                    \
  do {                                                                   \
    auto varn_try_value = (expr);                                        \
    if (!varn_try_value) return std::unexpected(varn_try_value.error()); \
    target = std::move(*varn_try_value);                                 \
  } while (false)

codec::CodecResult<OpRecord> read_record(codec::ByteCursor& in) {
  OpRecord record;
  VARN_TRY_ASSIGN(record.number, in.read_u32());
  VARN_TRY_ASSIGN(record.view_op, in.read_u32());
  VARN_TRY_ASSIGN(record.time, in.read_u64());
  VARN_TRY_ASSIGN(record.kind, read_text(in));
  VARN_TRY_ASSIGN(record.dock, read_text(in));
  VARN_TRY_ASSIGN(record.description, read_text(in));
  std::uint8_t barrier = 0;
  VARN_TRY_ASSIGN(barrier, in.read_u8());
  record.barrier = barrier != 0;
  for (std::size_t slot = 0; slot < kInlineSlots; ++slot) {
    VARN_TRY_ASSIGN(record.view[slot], read_opt_bytes(in));
  }
  std::uint32_t sets = 0;
  VARN_TRY_ASSIGN(sets, in.read_u32());
  record.position_files.reserve(std::min<std::size_t>(sets, kPositionSetReserveCap));
  for (std::uint32_t i = 0; i < sets; ++i) {
    OpPositionFiles files;
    VARN_TRY_ASSIGN(files.name, read_text(in));
    VARN_TRY_ASSIGN(files.working, read_opt_bytes(in));
    VARN_TRY_ASSIGN(files.tip, read_opt_bytes(in));
    VARN_TRY_ASSIGN(files.tree_hash, read_opt_bytes(in));
    VARN_TRY_ASSIGN(files.next_change, read_opt_bytes(in));
    record.position_files.push_back(std::move(files));
  }
  return record;
}

// A slot's file read whole with the store's retried read, so a writer's rename in progress is
// waited out; anything unreadable is an absent slot.
std::optional<Bytes> read_if_present(const std::filesystem::path& path) {
  auto bytes = read_with_retry(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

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
  std::uint8_t version = 0;
  VARN_TRY_ASSIGN(version, in.read_u8());
  if (version < 1 || version > kOpLogFormat) {
    return std::unexpected(codec::CodecError::unsupported_format(version, kOpLogFormat));
  }
  std::uint8_t reserved = 0;
  VARN_TRY_ASSIGN(reserved, in.read_u8());
  (void)reserved;
  std::uint32_t count = 0;
  VARN_TRY_ASSIGN(count, in.read_u32());
  std::vector<OpRecord> records;
  records.reserve(std::min<std::size_t>(count, kRecordReserveCap));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto record = read_record(in);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  for (std::size_t slot = kInlineSlots; slot < kViewSlots; ++slot) {
    if (in.at_end()) break;
    std::uint32_t entries = 0;
    VARN_TRY_ASSIGN(entries, in.read_u32());
    for (std::uint32_t k = 0; k < entries; ++k) {
      std::optional<Bytes> value;
      VARN_TRY_ASSIGN(value, read_opt_bytes(in));
      if (k < records.size()) records[k].view[slot] = std::move(value);
    }
  }
  return records;
}

codec::CodecResult<std::vector<OpRecord>> load_op_log(const StoreLayout& layout) {
  auto bytes = read_with_retry(ops_path(layout));
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<OpRecord>{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  return decode_op_log(*bytes);
}

codec::CodecResult<void> write_op_log(const StoreLayout& layout,
                                      const std::vector<OpRecord>& records) {
  const Bytes bytes = encode_op_log(records);
  if (auto written = write_atomic(ops_path(layout), bytes); !written) {
    return std::unexpected(io_error_backend(written.error()));
  }
  return {};
}

OpRecord capture_op_view(const StoreLayout& layout) {
  OpRecord record;
  for (const EntrySpec& spec : store_entry_table()) {
    if (spec.view_class != ViewClass::kView) continue;
    record.view[spec.view_slot] = read_if_present(entry_path(layout, spec.kind));
  }
  OpPositionFiles files;
  files.name = "main";
  files.working = read_if_present(working_path(layout));
  files.tip = read_if_present(tip_path(layout));
  files.tree_hash = read_if_present(tree_hash_path(layout));
  files.next_change = read_if_present(next_change_path(layout));
  record.position_files.push_back(std::move(files));
  return record;
}

codec::CodecResult<OpRecord> record_op(const StoreLayout& layout, std::string_view kind,
                                       std::string_view dock, std::string_view description,
                                       bool barrier, std::uint64_t time) {
  auto lock = acquire_store_lock(layout);
  if (!lock) {
    return std::unexpected(codec::CodecError::backend(lock.error().error.message()));
  }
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
