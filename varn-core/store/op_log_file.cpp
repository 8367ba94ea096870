#include "varn-core/store/op_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/crypto.hpp"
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

// A record's items up to its position sets; its slots 5 to 7 go to the trailing sections.
void write_record(codec::ByteWriter& out, const OpRecord& record) {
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

bool g_oplog_write_fails = false;

codec::CodecError oplog_write_refused() {
  return codec::CodecError::backend("operation log write refused for testing");
}

// Appending in place. The record goes after the last record, where the trailing sections stand,
// and the sections follow it again, each one entry longer; the count in the header grows by one.
// Those bytes would overwrite what the log still needs until they are all down, so they are first
// written whole past the file's end as a journal: the bytes, where they go, the new count and a
// digest over them, then a mark. Readers ignore what follows the slot 7 section, so until the
// journal is whole the log reads as before; once it is, the log reads as the journal says (each
// reader settles it in memory, the next writer on disk) whatever part of the copy a crash left
// undone. The copy, the count, a flush, then the file is cut where the copy ends.

constexpr std::uint64_t kCountOffset = 2;
constexpr std::array<std::uint8_t, 8> kJournalMark = {'v', 'a', 'r', 'n', 'o', 'p', 'j', '1'};
// Where the bytes go (u64), their length (u64), the new count (u32), the digest, the mark.
constexpr std::size_t kJournalTrailer = 8 + 8 + 4 + 32 + kJournalMark.size();

struct OpLogJournal {
  std::uint64_t at = 0;
  std::uint32_t count = 0;
  std::span<const std::uint8_t> bytes;
};

codec::Oid journal_digest(std::uint64_t at, std::uint32_t count,
                          std::span<const std::uint8_t> bytes) {
  codec::ByteWriter fields;
  fields.write_u64(at);
  fields.write_u64(bytes.size());
  fields.write_u32(count);
  return codec::crypto::blake3_parts({fields.buffer(), bytes});
}

Bytes encode_journal(const OpLogJournal& journal) {
  codec::ByteWriter out;
  out.write_raw(journal.bytes);
  out.write_u64(journal.at);
  out.write_u64(journal.bytes.size());
  out.write_u32(journal.count);
  out.write_fixed(journal_digest(journal.at, journal.count, journal.bytes));
  out.write_raw(kJournalMark);
  return std::move(out.buffer());
}

// Where the journal whose trailer this is puts its bytes, how many there are and the count it
// sets, when the trailer bears the mark and the bytes fit before it in a file of `size` bytes,
// their copy landing before them.
struct JournalTrailer {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::uint32_t count = 0;
  codec::Oid digest;

  std::uint64_t start(std::uint64_t size) const { return size - kJournalTrailer - length; }
};

std::optional<JournalTrailer> read_trailer(std::span<const std::uint8_t> trailer,
                                           std::uint64_t size) {
  if (trailer.size() != kJournalTrailer) return std::nullopt;
  if (!std::ranges::equal(trailer.last(kJournalMark.size()), kJournalMark)) return std::nullopt;
  codec::ByteCursor in(trailer);
  JournalTrailer found;
  found.at = in.read_u64().value();
  found.length = in.read_u64().value();
  found.count = in.read_u32().value();
  found.digest = in.read_id32().value();
  const std::uint64_t room = size - kJournalTrailer;
  if (found.length > room) return std::nullopt;
  const std::uint64_t start = room - found.length;
  if (found.at < kCountOffset + 4 || found.at > start || found.length > start - found.at) {
    return std::nullopt;
  }
  return found;
}

// The journal when the trailer's digest holds for the bytes.
std::optional<OpLogJournal> checked_journal(const JournalTrailer& trailer,
                                            std::span<const std::uint8_t> bytes) {
  if (journal_digest(trailer.at, trailer.count, bytes) != trailer.digest) return std::nullopt;
  return OpLogJournal{trailer.at, trailer.count, bytes};
}

// The journal at the file's end, when one is there whole and its copy would land before it.
std::optional<OpLogJournal> find_journal(std::span<const std::uint8_t> file) {
  if (file.size() < kJournalTrailer) return std::nullopt;
  const std::optional<JournalTrailer> trailer =
      read_trailer(file.last(kJournalTrailer), file.size());
  if (!trailer) return std::nullopt;
  return checked_journal(*trailer, file.subspan(trailer->start(file.size()), trailer->length));
}

// The log the journal makes of the file.
Bytes settled_log(std::span<const std::uint8_t> file, const OpLogJournal& journal) {
  Bytes log(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(journal.at));
  codec::ByteWriter count;
  count.write_u32(journal.count);
  std::ranges::copy(count.buffer(), log.begin() + kCountOffset);
  log.insert(log.end(), journal.bytes.begin(), journal.bytes.end());
  return log;
}

std::error_code errno_code() {
  return std::error_code(errno, std::system_category());
}

// Copies the journal's bytes into place and cuts the file after them. Not flushed after the cut:
// a cut a crash loses leaves the journal, and settling it again writes the same bytes.
IoResult settle_journal(int fd, const std::filesystem::path& file, const OpLogJournal& journal) {
  crash_point("ops: records", file.c_str());
  if (auto written = write_all_at(fd, journal.at, journal.bytes); !written) return written;
  codec::ByteWriter count;
  count.write_u32(journal.count);
  crash_point("ops: count", file.c_str());
  if (auto written = write_all_at(fd, kCountOffset, count.buffer()); !written) return written;
  if (auto synced = sync_fd(fd); !synced) return synced;
  crash_point("ops: cut", file.c_str());
  if (::ftruncate(fd, static_cast<off_t>(journal.at + journal.bytes.size())) != 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

// An open file read forward through a small window: what a reader steps over is never read, so
// a log of large snapshots costs a read per record, not its size.
class LogWindow {
 public:
  LogWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t position() const { return at_; }
  bool at_end() const { return at_ == size_; }

  // The next `n` bytes, valid until the next call; none where the file ends first or a read fails.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > size_ - at_) return std::nullopt;
    if (at_ < start_ || at_ + n > start_ + window_.size()) {
      auto read = read_at(fd_, at_, std::max<std::size_t>(n, kWindow));
      if (!read || read->size() < n) return std::nullopt;
      start_ = at_;
      window_ = std::move(*read);
    }
    const std::span<const std::uint8_t> bytes =
        std::span<const std::uint8_t>(window_).subspan(at_ - start_, n);
    at_ += n;
    return bytes;
  }
  bool skip(std::uint64_t n) {
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  std::optional<std::uint8_t> u8() {
    auto bytes = take(1);
    if (!bytes) return std::nullopt;
    return (*bytes)[0];
  }
  std::optional<std::uint32_t> u32() {
    auto bytes = take(4);
    if (!bytes) return std::nullopt;
    return codec::ByteCursor(*bytes).read_u32().value();
  }

 private:
  static constexpr std::size_t kWindow = 4096;
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::uint64_t start_ = 0;
  Bytes window_;
};

bool skip_text(LogWindow& in) {
  auto length = in.u32();
  if (!length) return false;
  auto text = in.take(*length);
  return text &&
         is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

bool skip_opt_bytes(LogWindow& in) {
  auto present = in.u8();
  if (!present || *present > 1) return false;
  if (*present == 0) return true;
  auto length = in.u32();
  return length && in.skip(*length);
}

// Where the parts of a log lie whose bytes are exactly what write_op_log writes for the records
// it holds.
struct OpLogShape {
  std::uint32_t count = 0;
  std::uint64_t records_end = 0;
  // Each trailing section's entries, after its count.
  std::array<Bytes, kViewSlots - kInlineSlots> sections;
};

// The shape of a log as this build writes it: its own header, presence and barrier bytes 0 or 1,
// texts that are UTF-8, three trailing sections that each count every record, and nothing after
// them. None for any other file: appending to it would not give what a rewrite gives, so it is
// rewritten whole. Payloads are stepped over unread.
std::optional<OpLogShape> written_shape(LogWindow& in) {
  auto version = in.u8();
  auto reserved = in.u8();
  if (!version || *version != kOpLogFormat || !reserved || *reserved != 0) return std::nullopt;
  auto count = in.u32();
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (!in.skip(4 + 4 + 8)) return std::nullopt;
    if (!skip_text(in) || !skip_text(in) || !skip_text(in)) return std::nullopt;
    auto barrier = in.u8();
    if (!barrier || *barrier > 1) return std::nullopt;
    for (std::size_t slot = 0; slot < kInlineSlots; ++slot) {
      if (!skip_opt_bytes(in)) return std::nullopt;
    }
    auto sets = in.u32();
    if (!sets) return std::nullopt;
    for (std::uint32_t set = 0; set < *sets; ++set) {
      if (!skip_text(in)) return std::nullopt;
      for (int file_slot = 0; file_slot < 4; ++file_slot) {
        if (!skip_opt_bytes(in)) return std::nullopt;
      }
    }
  }
  OpLogShape shape;
  shape.count = *count;
  shape.records_end = in.position();
  for (Bytes& section : shape.sections) {
    auto entries = in.u32();
    if (!entries || *entries != *count) return std::nullopt;
    codec::ByteWriter kept;
    for (std::uint32_t k = 0; k < *count; ++k) {
      auto present = in.u8();
      if (!present || *present > 1) return std::nullopt;
      kept.write_u8(*present);
      if (*present == 0) continue;
      auto length = in.u32();
      if (!length) return std::nullopt;
      auto bytes = in.take(*length);
      if (!bytes) return std::nullopt;
      kept.write_len_bytes(*bytes);
    }
    section = std::move(kept.buffer());
  }
  if (!in.at_end()) return std::nullopt;
  return shape;
}

// What goes where the trailing sections stand: the record, then each section with its entry.
Bytes appended_bytes(const OpLogShape& shape, const OpRecord& record) {
  codec::ByteWriter out;
  write_record(out, record);
  for (std::size_t s = 0; s < shape.sections.size(); ++s) {
    out.write_u32(shape.count + 1);
    out.write_raw(shape.sections[s]);
    write_opt_bytes(out, record.view[kInlineSlots + s]);
  }
  return std::move(out.buffer());
}

// Settles a journal an append left at the file's end; the file's size afterwards.
std::expected<std::uint64_t, std::error_code> settle_left_journal(int fd,
                                                                  const std::filesystem::path& file,
                                                                  std::uint64_t size) {
  if (size < kJournalTrailer) return size;
  auto tail = read_at(fd, size - kJournalTrailer, kJournalTrailer);
  if (!tail) return std::unexpected(tail.error());
  const std::optional<JournalTrailer> trailer = read_trailer(*tail, size);
  if (!trailer) return size;
  auto bytes = read_at(fd, trailer->start(size), trailer->length);
  if (!bytes) return std::unexpected(bytes.error());
  const std::optional<OpLogJournal> journal = checked_journal(*trailer, *bytes);
  if (!journal || bytes->size() != trailer->length) return size;
  if (auto settled = settle_journal(fd, file, *journal); !settled) {
    return std::unexpected(settled.error());
  }
  return journal->at + journal->bytes.size();
}

// Appends the record `make` builds from the number of records the log holds. In place when the
// file is as this build writes it; else, and for a log not there yet, the whole log is written.
codec::CodecResult<OpRecord> append_record(const StoreLayout& layout,
                                           const std::function<OpRecord(std::uint32_t)>& make) {
  const std::filesystem::path file = ops_path(layout);
  const auto whole = [&]() -> codec::CodecResult<OpRecord> {
    auto records = load_op_log(layout);
    if (!records) return std::unexpected(std::move(records.error()));
    OpRecord record = make(static_cast<std::uint32_t>(records->size()));
    records->push_back(record);
    if (auto written = write_op_log(layout, *records); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return record;
  };
  auto fd = open_growing_file(file);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return whole();
    return std::unexpected(read_file_error(file, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(read_file_error(file, errno_code()));
  auto size = settle_left_journal(fd->get(), file, static_cast<std::uint64_t>(st.st_size));
  if (!size) return std::unexpected(write_file_error(file, size.error()));
  LogWindow window(fd->get(), *size);
  const std::optional<OpLogShape> shape = written_shape(window);
  if (!shape || shape->count == std::numeric_limits<std::uint32_t>::max()) return whole();

  OpRecord record = make(shape->count);
  if (g_oplog_write_fails) return std::unexpected(oplog_write_refused());
  const Bytes appended = appended_bytes(*shape, record);
  const OpLogJournal journal{shape->records_end, shape->count + 1, appended};
  // Past the file's end, and past where the copy will reach: the copy never writes over it.
  const std::uint64_t journal_at = std::max<std::uint64_t>(*size, journal.at + appended.size());
  crash_point("ops: journal", file.c_str());
  const IoResult logged = [&]() -> IoResult {
    if (auto written = write_all_at(fd->get(), journal_at, encode_journal(journal)); !written) {
      return written;
    }
    return sync_fd(fd->get());
  }();
  if (!logged) {
    // The log still reads as it did; what was written past its end goes again.
    (void)::ftruncate(fd->get(), static_cast<off_t>(*size));
    return std::unexpected(write_file_error(file, logged.error()));
  }
  // The journal is whole and flushed: the record is in the log from here on, and a copy that
  // fails is finished by the next writer.
  (void)settle_journal(fd->get(), file, journal);
  return record;
}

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
  for (const OpRecord& record : records) write_record(out, record);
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
  // An append cuts the file once its copy is down; a read that met the cut is taken again.
  auto read = read_with_retry_held(file, false);
  for (int attempt = 1; read && attempt < kStateFileAttempts; ++attempt) {
    struct stat st {};
    if (::fstat(read->fd.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) == read->bytes.size()) {
      break;
    }
    read = read_with_retry_held(file, false);
  }
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) return std::vector<OpRecord>{};
    return std::unexpected(read_file_error(file, read.error()));
  }
  const Bytes& bytes = read->bytes;
  std::optional<Bytes> settled;
  if (const std::optional<OpLogJournal> journal = find_journal(bytes)) {
    settled = settled_log(bytes, *journal);
  }
  auto records = decode_op_log(settled ? *settled : bytes);
  // A version this build does not read keeps its kind, named: it may be a newer varn's.
  if (!records) return std::unexpected(named_file_error(file, records.error()));
  return records;
}

codec::CodecResult<void> write_op_log(const StoreLayout& layout,
                                      const std::vector<OpRecord>& records) {
  if (g_oplog_write_fails) return std::unexpected(oplog_write_refused());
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
  return append_record(layout, [&](std::uint32_t count) {
    OpRecord record = capture_op_view(layout);
    record.number = count + 1;
    record.view_op = record.number;
    record.time = time;
    record.kind = std::string(kind);
    record.dock = std::string(dock);
    record.description = std::string(description);
    record.barrier = barrier;
    return record;
  });
}

codec::CodecResult<void> append_op_log(const StoreLock& held, const StoreLayout& layout,
                                       const OpRecord& record) {
  if (!held.held()) return std::unexpected(oplog_lock_missing());
  auto appended = append_record(layout, [&](std::uint32_t) { return record; });
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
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
