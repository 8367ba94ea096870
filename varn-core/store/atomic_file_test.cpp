/*
 * Exercises the store's file helpers against real temporary directories: retry schedules, atomic
 * and in-place writes, guarded reads, text trimming, id encoding and directory emptying. Retry
 * tests replace the sleep function with a recorder that appends to one global list, so they finish
 * without waiting and can compare the exact delays. The recorder has to exist before the call
 * under test, and a test that measures a second run clears the list itself. Table-driven cases
 * pair an input with its expected result.
 */
#include "varn-core/store/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Global because record_sleep is a free function with no object to write to. Constructing a
// RecordSleeps empties it; destroying one does not, so old delays stay until the next recorder.
std::vector<std::chrono::milliseconds> g_sleeps;
void record_sleep(std::chrono::milliseconds d) {
  g_sleeps.push_back(d);
}

// Records the retry sleeps instead of sleeping, for the duration of a test.
class RecordSleeps {
 public:
  // Keeps the hook that was installed before, which the destructor puts back so that later tests
  // do not go on recording.
  RecordSleeps() : previous_(set_retry_sleep_hook(&record_sleep)) { g_sleeps.clear(); }
  ~RecordSleeps() { set_retry_sleep_hook(previous_); }
  std::int64_t total_ms() const {
    std::int64_t total = 0;
    for (auto d : g_sleeps) total += d.count();
    return total;
  }

 private:
  SleepHook previous_;
};

std::vector<std::int64_t> sleeps_ms() {
  std::vector<std::int64_t> out;
  for (auto d : g_sleeps) out.push_back(d.count());
  return out;
}

TEST(RetrySchedule, SleepsDoubleToTwentyFiveAndStopAfterSeventeenAttempts) {
  RecordSleeps recorder;
  int attempts = 0;
  auto always_denied = [&]() -> IoResult {
    ++attempts;
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  // The false argument is retry_missing; it has no bearing here, since permission_denied is
  // retried either way.
  const IoResult result = run_with_retry(kStateFileAttempts, false, always_denied);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::permission_denied);
  EXPECT_EQ(attempts, 17);
  // Seventeen attempts have sixteen gaps between them, so nothing is slept after the last failure.
  // The first five sleeps add up to 31 and the eleven of 25 to 275, which gives the 306 below.
  const std::vector<std::int64_t> expected{1,  2,  4,  8,  16, 25, 25, 25,
                                           25, 25, 25, 25, 25, 25, 25, 25};
  EXPECT_EQ(sleeps_ms(), expected);
  EXPECT_EQ(recorder.total_ms(), 306);

  // The same recorder serves both runs, so the counter and the list are reset by hand. One attempt
  // fewer drops one sleep of 25: 306 becomes 281.
  attempts = 0;
  g_sleeps.clear();
  (void)run_with_retry(kPackReadAttempts, false, always_denied);
  EXPECT_EQ(attempts, 16);
  EXPECT_EQ(recorder.total_ms(), 281);
}

TEST(RetrySchedule, EndsAtTheFirstSuccessOrNonRetryableError) {
  RecordSleeps recorder;
  struct Case {
    std::errc error;
    int failures;  // before a success; 100 means never
    // Decides whether a file that is not there ends the run after one attempt or is retried like a
    // busy one.
    bool retry_missing;
    int expected_attempts;
    bool expected_ok;
  } cases[] = {
      {std::errc::permission_denied, 12, false, 13, true},
      {std::errc::device_or_resource_busy, 3, false, 4, true},
      {std::errc::no_such_file_or_directory, 100, false, 1, false},
      {std::errc::no_such_file_or_directory, 100, true, 17, false},
      {std::errc::no_such_file_or_directory, 2, true, 3, true},
      {std::errc::io_error, 100, false, 1, false},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    auto attempt = [&]() -> std::expected<int, std::error_code> {
      // The count is compared before it is raised: with 12 failures, calls 1 to 12 fail and call
      // 13 returns the value, hence 13 expected attempts.
      if (attempts++ < c.failures) return std::unexpected(std::make_error_code(c.error));
      return 7;
    };
    const auto result = run_with_retry(kStateFileAttempts, c.retry_missing, attempt);
    EXPECT_EQ(attempts, c.expected_attempts) << static_cast<int>(c.error);
    EXPECT_EQ(result.has_value(), c.expected_ok);
  }
}

TEST(AtomicWrite, ReplacesWholeContentAndLeavesNoStagingFile) {
  TempDir dir;
  const fs::path target = dir / "heads";
  ASSERT_TRUE(write_atomic(target, std::string_view("first content")));
  // Shorter than the first text, so any old bytes left behind would show in the comparison.
  ASSERT_TRUE(write_atomic(target, std::string_view("second")));
  EXPECT_EQ(read_bytes(target), "second");
  std::size_t entries = 0;
  // A staging file left beside the target would raise the count to two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // With process id 4242 this would be .heads.4242.3.tmp: a dot, the file name, the process id,
  // the number passed in and the suffix.
  EXPECT_EQ(atomic_staging_name(target, 3), ".heads." + std::to_string(::getpid()) + ".3.tmp");
}

// A working-tree file's staging name is known for what it is by its shape alone; names a user
// may well have are not taken for one.
TEST(TreeStagingName, IsRecognisedByItsShapeAndNothingElseIs) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(tree_staging_name("a.txt", 7), ".a.txt." + pid + ".7.varn-tmp");
  struct Case {
    std::string name;
    bool staging;
  };
  // The accepted shape is a leading dot, a non-empty name, two numbers and the suffix at the very
  // end. The first number need not be this process's id, as 4242 shows. Two dots before 1.2 fail
  // because no name is left between them, and a single dot fails because, with 1 taken as the
  // name, only one number remains. A name that itself starts with a dot, such as .env, still
  // passes.
  const std::vector<Case> cases = {
      {tree_staging_name("a.txt", 0), true},
      {tree_staging_name("tree-file", 12), true},
      {tree_staging_name(".env", 3), true},
      {".a.txt.4242.0.varn-tmp", true},
      {".x.1.2.varn-tmp", true},
      {".a.txt.4242.0.tmp", false},  // a state file's staging form, or the user's own file
      {"a.txt.4242.0.varn-tmp", false},
      {".a.txt.4242.varn-tmp", false},
      {".a.txt.42x.0.varn-tmp", false},
      {".a.txt..0.varn-tmp", false},
      {"..1.2.varn-tmp", false},
      {".1.2.varn-tmp", false},
      {".a.txt.4242.0.varn-tmp.bak", false},
      {".varn-tmp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_tree_staging_name(c.name), c.staging) << c.name;
}

TEST(AtomicWrite, AFailedRenameLeavesNoStagingFile) {
  TempDir dir;
  // A directory with something in it where the file belongs: the rename cannot replace it.
  write_bytes(dir / "stat-cache" / "blocker", "x");
  // Repeated so that the clean-up has to work after each failure, not just the first.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const IoResult result = write_atomic(dir / "stat-cache", std::string_view("cache"));
    ASSERT_FALSE(result);
  }
  // The staging file is made beside its target, so listing the parent directory is enough to catch
  // a leftover.
  EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{"stat-cache"});
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  const IoResult result = write_atomic(dir / "absent" / "heads", std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  // write_atomic does not make parent directories; a caller that needs them has to create them
  // first.
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnly) {
  TempDir dir;
  const fs::path target = dir / "keyring";
  ASSERT_TRUE(write_atomic(target, std::string_view("secret"), FileMode::kPrivate));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RetriedReads, MissingFileFailsAtOnceUnlessAskedToWait) {
  TempDir dir;
  RecordSleeps recorder;
  auto once = read_with_retry(dir / "nope");
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), std::errc::no_such_file_or_directory);
  // An empty list shows that the error came back from the first attempt, with no retry in between.
  EXPECT_TRUE(g_sleeps.empty());

  auto waited = read_with_retry_missing(dir / "nope");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), std::errc::no_such_file_or_directory);
  // The waiting variant goes through the whole state-file schedule before giving the same error:
  // 17 attempts, 16 sleeps, 306 ms. The list was still empty, so it needs no clearing first.
  EXPECT_EQ(g_sleeps.size(), 16u);
  EXPECT_EQ(recorder.total_ms(), 306);

  write_bytes(dir / "there", "abc");
  auto read = read_with_retry(dir / "there");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "abc");
}

// A FIFO with no writer would block the open and the read for good; a directory is no file.
TEST(RetriedReads, OnlyRegularFilesAreReadAndNothingWaitsOnAFifo) {
  TempDir dir;
  RecordSleeps recorder;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  auto pipe = read_with_retry(dir / "pipe");
  ASSERT_FALSE(pipe);
  // Compared by its text, while the directory below is matched against a standard error code.
  EXPECT_EQ(pipe.error().message(), "not a regular file");
  EXPECT_FALSE(read_file_once(dir / "pipe"));
  std::filesystem::create_directory(dir / "sub");
  auto sub = read_file_once(dir / "sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), std::errc::is_a_directory);
  // The refusal of the FIFO is final: read_with_retry must not treat it as a passing condition and
  // sleep.
  EXPECT_TRUE(g_sleeps.empty());
}

// Written in place, a FIFO would hold the writer until something read the other end.
TEST(InPlaceWrites, OnlyARegularFileIsWrittenAndNothingWaitsOnAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // No reader exists yet, so a plain blocking open for writing would hang the test here.
  EXPECT_FALSE(write_in_place(dir / "pipe", "x"));
  // With a reader at the other end the open succeeds, and the type still refuses the write.
  const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets a read-only open of a FIFO return at once without a writer; otherwise the test
  // itself would block.
  ASSERT_GE(reader, 0);
  auto written = write_in_place(dir / "pipe", "x");
  ::close(reader);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "not a regular file");
  ASSERT_TRUE(write_in_place(dir / "file", "abc"));
  // Writing one byte over three checks that the old tail is cut off: reading back must give d, not
  // dbc.
  ASSERT_TRUE(write_in_place(dir / "file", "d"));
  const auto read = read_file_once(dir / "file");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "d");
}

TEST(TrimmedText, BlankOrUnreadableIsAbsent) {
  TempDir dir;
  // The bytes c2 a0 encode U+00A0 and e3 80 80 encode U+3000, so trimming has to cover Unicode
  // spaces as well as ASCII ones. Inner spaces stay. The last case ends in a lead byte with no
  // continuation, which is not valid UTF-8 and makes the whole text absent.
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"\n", std::nullopt}, {"", std::nullopt},
      {"  abc\r\n", "abc"}, {"\xc2\xa0name\xe3\x80\x80", "name"},
      {"a b", "a b"},       {"bad \xc3", std::nullopt},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "f", c.content);
    EXPECT_EQ(read_trimmed_text(dir / "f"), c.expected) << c.content;
  }
  EXPECT_EQ(read_trimmed_text(dir / "missing"), std::nullopt);
}

// Text read from standard input or a damaged file is trimmed without reading past its end,
// whatever its bytes.
TEST(TrimmedText, BytesThatAreNotUtf8StayAndNothingIsReadPastTheEnd) {
  // Unlike read_trimmed_text, the trimmer keeps malformed bytes. The text e3 80 followed by a
  // space begins like U+3000 but lacks its third byte, so nothing is cut from it; a stray 80
  // before a tab loses only the tab. U+00A0 followed by U+2003 is all space and trims to nothing.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"key \xfe", "key \xfe"},     {" \xf0", "\xf0"},
      {"\xe3\x80 x", "\xe3\x80 x"}, {"\x80\t", "\x80"},
      {"\xc2\xa0\xe2\x80\x83", ""},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so the sanitizer sees any read beyond it.
    const std::unique_ptr<char[]> copy(new char[c.text.size()]);
    // No terminating zero is copied, so even a read one byte past the view falls outside the
    // allocation.
    std::copy(c.text.begin(), c.text.end(), copy.get());
    EXPECT_EQ(trim_unicode_space(std::string_view(copy.get(), c.text.size())), c.expected);
  }
}

TEST(IdLists, EncodeInAscendingOrder) {
  codec::Oid a{}, b{};
  // The larger id is passed first, so the order checked below cannot come from the argument order.
  a[0] = 2;
  b[0] = 1;
  const Bytes bytes = encode_id_set({a, b});
  // Two ids of 32 bytes make 64 with no header or count, so the second starts at byte 32 and an
  // empty set encodes to nothing.
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[32], 2);
  EXPECT_TRUE(encode_id_set({}).empty());
}

TEST(EmptyDirExcept, KeepsOnlyTheNamedEntryAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path lane = dir / "lane";
  write_bytes(lane / ".varn" / "lane-id", "x");
  write_bytes(lane / "file", "x");
  write_bytes(lane / "sub" / "deep" / "file", "x");
  write_bytes(dir / "outside" / "precious", "keep");
  // Emptying the lane has to remove this link itself; following it would delete the file outside,
  // which is checked below.
  fs::create_directory_symlink(dir / "outside", lane / "link");
  ASSERT_TRUE(empty_dir_except(lane, ".varn"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(lane)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".varn"});
  EXPECT_EQ(read_bytes(dir / "outside" / "precious"), "keep");

  // Several names kept at once: a lane's marker is its store pointer and its id together.
  fs::create_directories(lane / ".varn");
  // Only heads is absent from the kept names, so it alone must go.
  for (const char* name : {"store", "lane-id", "heads"}) write_bytes(lane / ".varn" / name, "x");
  const std::string_view marker[] = {"store", "lane-id"};
  ASSERT_TRUE(empty_dir_except(lane / ".varn", marker));
  std::vector<std::string> marker_left;
  for (const auto& e : fs::directory_iterator(lane / ".varn")) {
    marker_left.push_back(e.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  std::sort(marker_left.begin(), marker_left.end());
  EXPECT_EQ(marker_left, (std::vector<std::string>{"lane-id", "store"}));

  auto missing = empty_dir_except(dir / "absent", ".varn");
  ASSERT_FALSE(missing);
  // The error carries the path it failed on, so a caller can name it.
  EXPECT_EQ(missing.error().path, dir / "absent");
}

}  // namespace
}  // namespace varn::core
