/*
 * Exercises the operation log on real files and in memory: encoding and decoding, appending
 * records, reading a log whose append was cut short, planning an undo or restore, and re-applying
 * a recorded view. The fixture tests work in a scratch store, where they write state files, record
 * operations and compare the loaded log or the raw bytes of its file. The plan tests touch no disk
 * and run on records built by plain_log. Expected bytes come from encode_op_log or are laid out by
 * hand, so a change to the log's format has to be carried into the helpers here too.
 */
#include "varn-core/oplog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory named by process id and test name, so test processes running
// side by side do not share a store.
class OpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varn-oplog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so what a run that died before TearDown left behind is
    // cleared; an old log here would shift the operation numbers the tests expect.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    layout_ = StoreLayout::primary(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  StoreLayout layout_;
};

TEST_F(OpLogTest, FirstRecordIsNumberOneAndCarriesTheView) {
  ASSERT_TRUE(write_atomic(heads_path(layout_), std::string(65, 'h')));
  // Of the position's own files just this one is written, which is why the record below has
  // next_change set and working empty.
  ASSERT_TRUE(write_atomic(next_change_path(layout_), std::string(16, 'n')));
  auto record = record_op(layout_, "init", "main", "initialized repo", false, 1700000000);
  ASSERT_TRUE(record) << codec::codec_error_display(record.error());
  EXPECT_EQ(record->number, 1u);
  EXPECT_EQ(record->view_op, 1u);
  auto log = load_op_log(layout_);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0], *record);
  EXPECT_EQ((*log)[0].kind, "init");
  EXPECT_EQ(op_heads((*log)[0]).size(), 2u);  // 65 bytes: two heads, the tail ignored
  ASSERT_EQ((*log)[0].position_files.size(), 1u);
  EXPECT_EQ((*log)[0].position_files[0].name, "main");
  EXPECT_TRUE((*log)[0].position_files[0].next_change);
  EXPECT_FALSE((*log)[0].position_files[0].working);
  // The lock taken for recording has to be gone once record_op returns, or the second call below
  // would wait on it.
  EXPECT_FALSE(fs::exists(dir_ / "store.lock"));

  auto second = record_op(layout_, "grant", "main", "grant a → b", true, 1700000001);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 2u);
  EXPECT_EQ(load_op_log(layout_)->size(), 2u);
}

TEST_F(OpLogTest, RoundTripKeepsEverySlot) {
  OpRecord record;
  record.number = 1;
  record.view_op = 1;
  record.kind = "new";
  record.dock = "main";
  record.description = "d";
  // Slot n gets n bytes of value n, so two slots swapped in decoding would differ in length and
  // content. Slot 0 is present but empty, which has to stay distinct from absent.
  for (std::size_t slot = 0; slot < kViewSlots; ++slot) {
    record.view[slot] = Bytes(slot, static_cast<std::uint8_t>(slot));
  }
  auto decoded = decode_op_log(encode_op_log({record}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<OpRecord>{record});
}

TEST_F(OpLogTest, TrailingSectionsAreOptionalAndForgiving) {
  OpRecord a;
  a.number = 1;
  a.view_op = 1;
  a.view[5] = Bytes{1};
  a.view[6] = Bytes{2};
  a.view[7] = Bytes{3};
  OpRecord b = a;
  b.number = 2;
  // Slots 5 to 7 are written after all records, one section per slot. With one byte in a slot, a
  // record takes 6 bytes of its section: a presence byte, a 4-byte length and the value. The three
  // sections come to 3 * 16 = 48 bytes.
  Bytes full = encode_op_log({a, b});
  // Each trailing section is 4 + 2 * 6 bytes; drop all three.
  Bytes inline_only(full.begin(), full.end() - 3 * (4 + 2 * 6));
  // A log that ends with its last record still decodes; the slots the sections would have filled
  // come back absent.
  auto decoded = decode_op_log(inline_only);
  ASSERT_TRUE(decoded);
  for (const OpRecord& r : *decoded) {
    EXPECT_FALSE(r.view[5]);
    EXPECT_FALSE(r.view[7]);
  }
  // Bytes beyond the last section are ignored by the reader, not taken as damage.
  Bytes extra = full;
  extra.push_back(0xff);
  EXPECT_TRUE(decode_op_log(extra));
}

// A log that cannot be decoded names its file; a version byte of 0 is damage, one past this
// build's may be a newer varn's and keeps its kind.
TEST_F(OpLogTest, ADamagedLogIsRefusedNamingIt) {
  const std::filesystem::path file = ops_path(layout_);
  Bytes bytes = encode_op_log({OpRecord{}});
  // load_op_log turns version 0 into a backend error with the path, while decode_op_log alone,
  // which knows no path, gives the plain unsupported-version text that BadHeadersAndTruncation
  // checks.
  bytes[0] = 0;
  ASSERT_TRUE(write_atomic(file, bytes));
  EXPECT_EQ(codec::codec_error_display(load_op_log(layout_).error()),
            "backend error: " + file.string() +
                " is damaged: its format version byte is 0, which no varn has ever written (this "
                "build reads v1 to v14) — restore the file from a backup");
  bytes[0] = 200;
  ASSERT_TRUE(write_atomic(file, bytes));
  auto newer = load_op_log(layout_);
  EXPECT_EQ(newer.error().kind(), codec::CodecErrorKind::UnsupportedFormat);
  EXPECT_EQ(codec::codec_error_display(newer.error()),
            file.string() +
                ": unsupported format version v200 — upgrade varn (this build reads up to v14); "
                "if no newer varn has written this repository, the file is damaged");
  std::filesystem::remove(file);
  // The pipe has no writer, so a blocking open would hang the test here; the load has to open
  // without waiting and then refuse by file type.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(codec::codec_error_display(load_op_log(layout_).error()),
            "backend error: " + file.string() + ": not a regular file");
}

// A log that cannot be put in place (a directory stands where it goes) is refused naming it; the
// directory is left as it was.
TEST_F(OpLogTest, ALogThatCannotBeWrittenIsRefusedNamingIt) {
  const fs::path file = ops_path(layout_);
  // A file cannot be renamed over a directory, so the write fails at its last step. The child
  // directory is there to show afterwards that nothing was cleared to make room.
  fs::create_directories(file / "in-the-way");
  auto written = write_op_log(layout_, {OpRecord{}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(codec::codec_error_display(written.error()),
            "backend error: write " + file.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(file / "in-the-way"));
}

TEST_F(OpLogTest, BadHeadersAndTruncation) {
  EXPECT_TRUE(load_op_log(layout_)->empty());  // no file
  Bytes bytes = encode_op_log({OpRecord{}});
  bytes[0] = 0;
  EXPECT_EQ(codec::codec_error_display(decode_op_log(bytes).error()),
            "unsupported format version v0 — upgrade varn (this build reads up to v14)");
  // 14 is the newest version read, so 15 is the first one refused.
  bytes[0] = 15;
  EXPECT_FALSE(decode_op_log(bytes));
  bytes[0] = 14;
  // The second header byte is not checked on reading, so an unexpected value there still decodes.
  bytes[1] = 9;
  EXPECT_TRUE(decode_op_log(bytes));
  ASSERT_GT(bytes.size(), 20u);
  // The three sections of one empty record take 3 * (4 + 1) = 15 bytes, so dropping 20 cuts 5
  // bytes into the record itself. Dropping just 15 would leave a log that still reads.
  bytes.erase(bytes.end() - 20, bytes.end());
  EXPECT_EQ(codec::codec_error_display(decode_op_log(bytes).error()),
            "backend error: bundle truncated");
}

// A log of `kinds.size()` records, each its own view; the barrier ones as named.
std::vector<OpRecord> plain_log(std::initializer_list<std::pair<const char*, bool>> kinds) {
  std::vector<OpRecord> records;
  for (const auto& [kind, barrier] : kinds) {
    OpRecord record;
    record.number = static_cast<std::uint32_t>(records.size() + 1);
    // A view_op equal to the record's own number marks an operation that captured its own view;
    // undo and restore records carry their target's number instead.
    record.view_op = record.number;
    record.kind = kind;
    record.description = std::string(kind) + " →";
    record.barrier = barrier;
    records.push_back(std::move(record));
  }
  return records;
}

// How long the three trailing sections of the records' log are.
std::size_t op_log_sections_size(const std::vector<OpRecord>& records) {
  std::size_t size = 3 * 4;
  for (const OpRecord& record : records) {
    for (std::size_t slot = 5; slot < kViewSlots; ++slot) {
      // A present slot costs a presence byte, a 4-byte length and its bytes; an absent one costs
      // the presence byte alone. A record without trailing slots adds 3, one with a single byte in
      // slot 6 adds 1 + 6 + 1 = 8.
      size += record.view[slot] ? 1 + 4 + record.view[slot]->size() : 1;
    }
  }
  return size;
}

// Recording appends what a whole rewrite of the log would write, byte for byte, each slot in its
// place; a log as an older or other writer left it is rewritten whole by the next record.
TEST_F(OpLogTest, AnAppendWritesWhatARewriteWould) {
  // Writes the file behind one slot, then records an operation. Files from earlier calls stay in
  // place, so a later record carries their slots as well as the new one.
  const auto record_with = [&](std::size_t slot, const std::string& value, std::uint64_t time) {
    const std::vector<std::pair<fs::path, std::size_t>> slot_files{{heads_path(layout_), 0},
                                                                   {bisect_path(layout_), 5},
                                                                   {resolved_path(layout_), 6},
                                                                   {in_progress_path(layout_), 7}};
    for (const auto& [file, at] : slot_files) {
      if (at == slot) {
        ASSERT_TRUE(write_atomic(file, value));
      }
    }
    ASSERT_TRUE(record_op(layout_, "new", "main", "n " + value, false, time));
  };
  // The calls go through slot 0, each trailing slot and slot 0 again, so the appends have to move
  // and extend all three sections, not just add a record at the end.
  record_with(0, std::string(32, 'a'), 1);
  record_with(5, "bisecting", 2);
  record_with(6, "resolved", 3);
  record_with(7, "in progress", 4);
  record_with(0, std::string(64, 'b'), 5);
  const Bytes bytes = read_with_retry(ops_path(layout_)).value();
  const std::vector<OpRecord> records = decode_op_log(bytes).value();
  ASSERT_EQ(records.size(), 5u);
  // Decoding ignores bytes after the sections, so comparing the encoded form with the file is what
  // shows that the appends left nothing behind.
  EXPECT_EQ(encode_op_log(records), bytes);
  for (std::uint32_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].number, i + 1);
  EXPECT_EQ(records[1].view[5],
            Bytes(std::string_view("bisecting").begin(), std::string_view("bisecting").end()));
  EXPECT_EQ(records[3].view[7].value().size(), std::string("in progress").size());

  struct Case {
    const char* what;
    // Takes the log the appends wrote and returns one that still decodes but that a rewrite would
    // not produce.
    std::function<Bytes(Bytes)> alter;
  };
  const Case cases[] = {
      {"no trailing sections",
       [&](Bytes b) {
         // The five inline slots only, as the oldest writers left it.
         b.resize(b.size() - op_log_sections_size(decode_op_log(b).value()));
         return b;
       }},
      {"an older version byte",
       [](Bytes b) {
         b[0] = 13;
         return b;
       }},
      {"a second header byte",
       [](Bytes b) {
         b[1] = 7;
         return b;
       }},
      {"bytes after the last section",
       [](Bytes b) {
         b.push_back(9);
         return b;
       }},
  };
  for (const Case& c : cases) {
    const Bytes altered = c.alter(bytes);
    ASSERT_TRUE(write_atomic(ops_path(layout_), altered));
    // Decoded from the altered bytes and not taken from `records`: without the trailing sections,
    // slots 5 to 7 of the earlier records are lost, and the rewritten log has to show them absent
    // too.
    std::vector<OpRecord> expected = decode_op_log(altered).value();
    auto appended = record_op(layout_, "new", "main", "after", false, 6);
    ASSERT_TRUE(appended) << c.what;
    expected.push_back(*appended);
    // An append that kept the altered header or the stray last byte would fail this comparison, so
    // equality shows that the whole file was rewritten.
    EXPECT_EQ(read_with_retry(ops_path(layout_)).value(), encode_op_log(expected)) << c.what;
  }
}

// The journal an append writes past the log's end before it copies its bytes into place: the
// bytes, where they go, the new count, a digest over them, then the mark.
Bytes op_log_journal_for(const Bytes& bytes, std::uint64_t at, std::uint32_t count) {
  codec::ByteWriter fields;
  fields.write_u64(at);
  fields.write_u64(bytes.size());
  fields.write_u32(count);
  codec::ByteWriter out;
  out.write_raw(bytes);
  out.write_raw(fields.buffer());
  // The digest covers the offset, length and count ahead of the bytes, so a wrong position is
  // caught as surely as a damaged byte. The three fields take 8 + 8 + 4 = 20 bytes.
  out.write_fixed(codec::crypto::blake3_parts({fields.buffer(), bytes}));
  out.write_raw(codec::as_bytes(std::string_view("varnopj1")));
  return std::move(out.buffer());
}

// What a crash leaves at each step of an append reads as the log before it or the log with the
// record, never as damage; the next record settles what was left and lands after it.
TEST_F(OpLogTest, AnAppendKilledAtAnyStepLeavesALogThatReads) {
  std::vector<OpRecord> before = plain_log({{"init", false}, {"new", false}});
  // Puts a real value into the old sections, so a copy that stops halfway has overwritten
  // something that mattered.
  before[1].view[6] = Bytes{'r'};
  std::vector<OpRecord> after = before;
  // Taken from third place in a throwaway log, so its number and view_op are both 3, as the next
  // record's would be.
  after.push_back(plain_log({{"a", false}, {"b", false}, {"new", false}})[2]);
  after[2].view[0] = Bytes(32, 'h');
  const Bytes old_log = encode_op_log(before);
  const Bytes new_log = encode_op_log(after);
  // The new record goes where the old sections began. Those take 12 + 3 + 8 = 23 bytes here: the
  // section starts, the plain first record, and the second with its one byte in slot 6.
  const std::size_t records_end = old_log.size() - op_log_sections_size(before);
  // Confirms what the hand-made files below rest on: up to records_end the two logs differ in
  // nothing but the count, whose low byte is byte 2.
  ASSERT_EQ(Bytes(old_log.begin(), old_log.begin() + records_end), [&] {
    Bytes b(new_log.begin(), new_log.begin() + records_end);
    b[2] = 2;
    return b;
  }());
  // The bytes an append has to put in place are the new record and, after it, all three sections
  // written afresh.
  const Bytes appended(new_log.begin() + records_end, new_log.end());
  const Bytes journal = op_log_journal_for(appended, records_end, 3);
  // The journal begins past the end of both logs, so copying its bytes into place cannot run over
  // the journal while it is still needed.
  const std::size_t journal_at = std::max(old_log.size(), new_log.size());
  const auto with_journal = [&](Bytes file) {
    // The gap between the old log's end and the journal is filled with zeros when the new log is
    // the longer one.
    file.resize(std::max(file.size(), journal_at));
    file.insert(file.end(), journal.begin(), journal.end());
    return file;
  };
  // The old log with `n` bytes of the copy written over its sections.
  const auto copied = [&](std::size_t n, bool counted) {
    Bytes file = with_journal(old_log);
    std::copy_n(appended.begin(), n, file.begin() + records_end);
    if (counted) file[2] = 3;
    return file;
  };
  Bytes damaged_digest = with_journal(old_log);
  // One flipped bit in the journaled bytes leaves the mark whole but makes the digest fail, which
  // has to count as no journal at all.
  damaged_digest[journal_at] ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    const std::vector<OpRecord>* reads_as;
  };
  // The whole journal is the turning point. Before it the old log stands and the record is lost;
  // from then on the record counts as written, however much of the copy, the count or the final
  // cut is still to come.
  const Case cases[] = {
      {"journal half written",
       [&] {
         Bytes file = with_journal(old_log);
         // Ten bytes take away the 8-byte mark and the last 2 bytes of the digest.
         file.resize(file.size() - 10);
         return file;
       }(),
       &before},
      {"journal whose digest is off", damaged_digest, &before},
      {"journal whole", with_journal(old_log), &after},
      {"copy half done", copied(appended.size() / 2, false), &after},
      {"copy done, count not", copied(appended.size(), false), &after},
      {"counted, not cut", copied(appended.size(), true), &after},
      {"cut", new_log, &after},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_atomic(ops_path(layout_), c.file));
    auto loaded = load_op_log(layout_);
    ASSERT_TRUE(loaded) << c.what << ": " << codec::codec_error_display(loaded.error());
    EXPECT_EQ(*loaded, *c.reads_as) << c.what;
    auto next = record_op(layout_, "next", "main", "n", false, 9);
    ASSERT_TRUE(next) << c.what;
    std::vector<OpRecord> expected = *c.reads_as;
    expected.push_back(*next);
    EXPECT_EQ(next->number, expected.size()) << c.what;
    // Compared byte for byte because a load alone would not tell whether the journal and its
    // padding were removed or merely skipped.
    EXPECT_EQ(read_with_retry(ops_path(layout_)).value(), encode_op_log(expected)) << c.what;
  }
}

TEST(OpLogPlan, UndoWalksBackAndStopsAtTheStartOrABarrier) {
  const std::string nothing = "nothing to undo — no operations recorded yet";
  const std::string initial = "nothing to undo — already at the initial operation";
  EXPECT_EQ(plan_undo({}).error(), UndoRefusal::text(nothing));
  auto log = plain_log({{"init", false}, {"push", true}, {"new", false}});
  // Op 3 is undone and op 2's view comes back. The push at op 2 does not stop this, since its own
  // view is the target and it is not itself undone.
  EXPECT_EQ(plan_undo(log).value(), (UndoPlan{"new", 3, 2}));
  // An undo record's view is its target, so the next plan steps back from there.
  log.push_back(log[1]);
  log.back().number = 4;
  log.back().kind = "undo";
  log.back().barrier = false;
  // The newest record is number 4 but the view is at 2, so the operation to undo is the push
  // itself, and that is the barrier.
  const auto barrier = plan_undo(log);
  ASSERT_FALSE(barrier);
  EXPECT_EQ(barrier.error(), UndoRefusal::barrier(log[1]));
  EXPECT_EQ(barrier_refusal_message(barrier.error()),
            "refusing to undo across a barrier (op 2, push →).\n      a push discloses; it cannot "
            "be retracted by undo. to reverse a published change, record a new change or `varn "
            "maroon` the path.");
  log.back().view_op = 1;
  EXPECT_EQ(plan_undo(log).error(), UndoRefusal::text(initial));
  // A view_op that names no record, be it 0 or 9 in a log of four, is answered like an empty log
  // instead of being used to look one up.
  log.back().view_op = 0;
  EXPECT_EQ(plan_undo(log).error(), UndoRefusal::text(nothing));
  log.back().view_op = 9;
  EXPECT_EQ(plan_undo(log).error(), UndoRefusal::text(nothing));
}

TEST(OpLogPlan, RestoreRefusesOnlyUnknownNumbersAndBarriersBehind) {
  auto log = plain_log({{"init", false}, {"push", true}, {"new", false}});
  // The log holds 1 to 3, so these are the nearest numbers outside it on either side.
  for (const std::uint32_t n : {0u, 4u}) {
    EXPECT_EQ(plan_restore(log, n).error(),
              UndoRefusal::text(fmt::format("no operation {} in the log (see `varn op log`)", n)));
  }
  EXPECT_TRUE(plan_restore(log, 2));  // the barrier is the target, not crossed
  EXPECT_TRUE(plan_restore(log, 3));
  // Going from view 3 back to 1 would take back ops 3 and 2, and op 2 is the barrier named in the
  // refusal.
  EXPECT_EQ(plan_restore(log, 1).error(), UndoRefusal::barrier(log[1]));
  // Once the view is back at 1, restoring forward past the barrier is never refused.
  log.push_back(log[0]);
  log.back().number = 4;
  EXPECT_TRUE(plan_restore(log, 3));
  // The view is already the one of op 1, so this restore crosses nothing even with a barrier in
  // the log.
  EXPECT_TRUE(plan_restore(log, 1));
}

// Kinds with no reason of their own, here clean and id, get a general sentence, so the refusal
// still explains itself for them.
TEST(OpLogPlan, EveryBarrierKindHasItsReason) {
  struct Case {
    const char* kind;
    std::string_view reason_start;
  } cases[] = {
      {"push", "a push discloses;"},
      {"burn", "a burn destroyed an object's bytes"},
      {"grant", "a grant hands a content key to a peer;"},
      {"maroon", "a maroon is an audited, one-way revocation;"},
      {"pull-grants", "pull-grants filed keys into your keyring;"},
      {"clean", "this operation changed permission or key state that undo cannot retract."},
      {"id", "this operation changed permission or key state that undo cannot retract."},
  };
  for (const Case& c : cases) {
    OpRecord record;
    record.number = 7;
    record.kind = c.kind;
    record.description = "d";
    const std::string text = barrier_refusal_message(UndoRefusal::barrier(record));
    EXPECT_TRUE(text.starts_with("refusing to undo across a barrier (op 7, d).\n      " +
                                 std::string(c.reason_start)))
        << text;
  }
}

TEST_F(OpLogTest, UndoAndRestoreReapplyViewsAndAppendRecords) {
  const auto at_op = [&](const std::string& heads, const char* kind) {
    ASSERT_TRUE(write_atomic(heads_path(layout_), heads));
    ASSERT_TRUE(record_op(layout_, kind, "main", kind, false, 1));
  };
  at_op(std::string(32, 'a'), "init");
  // The dock file is created after op 1, so the views of ops 2 and 3 hold it and op 1's does not.
  // Undoing to op 1 therefore has to delete a file, and restoring op 3 has to bring it back.
  ASSERT_TRUE(write_atomic(dock_path(layout_), std::string("d")));
  at_op(std::string(32, 'b'), "new");
  at_op(std::string(32, 'c'), "describe");

  auto undone = undo_op(layout_, "main", 5);
  ASSERT_TRUE(undone) << barrier_refusal_message(undone.error());
  EXPECT_EQ(undone->target, 2u);
  EXPECT_EQ(undone->record.number, 4u);
  // The record names the view it re-applied, not itself. That lets the next undo step back to op 1
  // instead of undoing this undo.
  EXPECT_EQ(undone->record.view_op, 2u);
  EXPECT_EQ(undone->record.kind, "undo");
  EXPECT_EQ(undone->record.description, "undid op 3 (describe)");
  EXPECT_FALSE(undone->record.barrier);
  EXPECT_EQ(read_with_retry(heads_path(layout_)).value(), Bytes(32, 'b'));

  ASSERT_TRUE(undo_op(layout_, "main", 6));
  EXPECT_EQ(read_with_retry(heads_path(layout_)).value(), Bytes(32, 'a'));
  EXPECT_FALSE(fs::exists(dock_path(layout_)));  // absent in op 1's view
  // Five records are in the log by now, yet the view is at op 1, and it is the view that decides.
  EXPECT_EQ(undo_op(layout_, "main", 7).error(),
            UndoRefusal::text("nothing to undo — already at the initial operation"));

  auto restored = restore_op(layout_, "main", 3, 8);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->record.description, "restored to op 3");
  EXPECT_EQ(restored->record.kind, "restore");
  EXPECT_EQ(restored->record.view_op, 3u);
  EXPECT_EQ(read_with_retry(heads_path(layout_)).value(), Bytes(32, 'c'));
  EXPECT_EQ(read_with_retry(dock_path(layout_)).value(), Bytes{'d'});
  // Three operations, two undos and one restore; the refused undo appended nothing.
  EXPECT_EQ(load_op_log(layout_)->size(), 6u);
  EXPECT_FALSE(fs::exists(dir_ / "store.lock"));
}

TEST_F(OpLogTest, AFailedAppendPutsThePreviousViewBack) {
  ASSERT_TRUE(write_atomic(heads_path(layout_), std::string(32, 'a')));
  ASSERT_TRUE(record_op(layout_, "init", "main", "i", false, 1));
  ASSERT_TRUE(write_atomic(heads_path(layout_), std::string(32, 'b')));
  // This file is in op 2's view but not in op 1's, so the undo takes it away before the append
  // fails. Finding it again below shows that deleted files come back, not just changed ones.
  ASSERT_TRUE(write_atomic(conflicts_path(layout_), std::string("c")));
  ASSERT_TRUE(record_op(layout_, "new", "main", "n", false, 2));
  const auto log_before = read_with_retry(ops_path(layout_)).value();

  fail_op_log_write_for_testing(true);
  auto undone = undo_op(layout_, "main", 3);
  // Switched off before the first assertion that can leave the test, or the log writes of later
  // tests would fail too.
  fail_op_log_write_for_testing(false);
  ASSERT_FALSE(undone);
  EXPECT_EQ(barrier_refusal_message(undone.error()),
            "backend error: operation log write refused for testing");
  EXPECT_EQ(read_with_retry(heads_path(layout_)).value(), Bytes(32, 'b'));
  EXPECT_EQ(read_with_retry(conflicts_path(layout_)).value(), Bytes{'c'});
  EXPECT_EQ(read_with_retry(ops_path(layout_)).value(), log_before);
  EXPECT_FALSE(fs::exists(dir_ / "store.lock"));
}

TEST_F(OpLogTest, LockedFormsRunUnderTheCallersLock) {
  ASSERT_TRUE(record_op(layout_, "init", "main", "i", false, 1));
  auto lock = acquire_store_lock(layout_);
  ASSERT_TRUE(lock);
  // Taking the lock again here would wait on this very holder for good.
  auto record = record_op_locked(*lock, layout_, "new", "main", "n", false, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number, 2u);
  auto appended = append_view_restore(*lock, layout_, load_op_log(layout_).value(), 1, "undo",
                                      "main", "undid op 2 (new)", 3);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->number, 3u);
  // The log holds three records, so 4 has no view to apply. append_view_restore finds this out by
  // itself, without a plan made beforehand.
  EXPECT_EQ(append_view_restore(*lock, layout_, load_op_log(layout_).value(), 4, "restore", "main",
                                "x", 4)
                .error(),
            UndoRefusal::text("no operation 4 in the log"));
  lock->release();
  // A released lock object no longer shows that the store is held, so the locked form refuses and
  // the log stays at three records.
  EXPECT_FALSE(record_op_locked(*lock, layout_, "new", "main", "n", false, 2));
  EXPECT_EQ(load_op_log(layout_)->size(), 3u);
}

TEST_F(OpLogTest, CaptureReadsEveryViewSlotAndThePositionFiles) {
  ASSERT_TRUE(write_atomic(heads_path(layout_), std::string("h")));
  ASSERT_TRUE(write_atomic(in_progress_path(layout_), std::string("p")));
  ASSERT_TRUE(write_atomic(tip_path(layout_), std::string("t")));
  // The keyring is no part of a view: it is written here so that the check of slots 1 to 6 would
  // catch it being captured.
  ASSERT_TRUE(write_atomic(keyring_path(layout_), std::string("k")));
  const OpRecord record = capture_op_view(layout_);
  EXPECT_EQ(record.view[0], Bytes{'h'});
  EXPECT_EQ(record.view[7], Bytes{'p'});
  for (std::size_t slot = 1; slot < 7; ++slot) EXPECT_FALSE(record.view[slot]) << slot;
  ASSERT_EQ(record.position_files.size(), 1u);
  EXPECT_EQ(record.position_files[0].tip, Bytes{'t'});
  EXPECT_FALSE(record.position_files[0].working);
}

}  // namespace
}  // namespace varn::core
