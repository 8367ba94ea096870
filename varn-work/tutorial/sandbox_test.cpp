/*
 * Checks the sandbox functions against exact texts and against real directories in a ScratchDir.
 * File ages are set by hand relative to one `now`, which is also passed to the reaper, so nothing
 * waits for an hour to pass. The retry loop is driven by scripted answers in place of disk calls,
 * and a last test runs the same function with its default disk operations.
 */
#include "varn-work/tutorial/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using Clock = std::chrono::system_clock;

// A file that cannot be opened reads as empty, so it cannot be told from an empty one; the callers
// compare with non-empty text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the entry's own modification time (a link's, not its target's).
void set_age(const fs::path& path, Clock::time_point now, std::chrono::seconds age) {
  // A negative age gives a time ahead of `now`. The split into seconds and nanoseconds expects a
  // time after 1970, where the remainder is not negative.
  const auto when =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
  timespec times[2];
  for (timespec& t : times) {
    t.tv_sec = static_cast<time_t>(when.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(when.count() % 1'000'000'000);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TutorialSandbox, QuoteArgAndEchoLine) {
  struct Case {
    std::vector<std::string> words;
    std::string label;
    std::string echo;
  };
  // The label is right-aligned in five columns after four spaces, so `bob` has six spaces before
  // it and `alice` four, which lines up the `$`. An empty word adds only its separator, hence the
  // space before the line feed in the tab case; a lone space is quoted.
  const Case cases[] = {
      {{"init", "--identity", "alice"}, "alice", "    alice $ varn init --identity alice\n"},
      {{"new", "-m", "seal the secret, publish the readme"},
       "alice",
       "    alice $ varn new -m \"seal the secret, publish the readme\"\n"},
      {{"clone", "http://127.0.0.1:9", "bob"},
       "bob",
       "      bob $ varn clone http://127.0.0.1:9 bob\n"},
      // A tab is no space: the word is shown as typed.
      {{"a\tb", ""}, "bob", "      bob $ varn a\tb \n"},
      {{" "}, "alice", "    alice $ varn \" \"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_echo_line(c.label, shown_command(c.words)), c.echo);
  }
  EXPECT_EQ(quote_arg("surface"), "surface");
  EXPECT_EQ(quote_arg("two words"), "\"two words\"");
}

TEST(TutorialSandbox, IndentedStepLines) {
  // A final line feed ends a line and starts none, so `one\n` and `one` give the same output,
  // while a lone `\n` gives one blank indented line. `\r` goes only before a line feed and stays
  // in the middle of a line.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"one\n", "      one\n"},
      {"one", "      one\n"},
      {"one\r\ntwo\r\n", "      one\n      two\n"},
      {"a\n\nb\n", "      a\n      \n      b\n"},
      {"\n", "      \n"},
      {"lone\rcarriage\n", "      lone\rcarriage\n"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(indented_step_lines(text), shown) << text;
}

TEST(TutorialSandbox, DemoFileShownThenWritten) {
  const ScratchDir dir;
  std::string printed;
  const TutorialPrint print = [&](std::string_view text) { printed += text; };
  // The blank line of the content is printed as six spaces but written to the file unchanged: the
  // indentation is for display only.
  ASSERT_TRUE(
      write_demo_file(dir.path() / "README.md", "# demo\n\nPublic documentation.\n", print));
  EXPECT_EQ(printed, "    + README.md\n      # demo\n      \n      Public documentation.\n");
  EXPECT_EQ(slurp(dir.path() / "README.md"), "# demo\n\nPublic documentation.\n");

  printed.clear();
  // The parent directory is missing, so the write itself fails; the printed text is complete all
  // the same, since showing comes first.
  const fs::path missing = dir.path() / "gone" / ".env";
  const auto refused = write_demo_file(missing, "DB_PASSWORD=marlow4\n", print);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "could not write " + missing.string() + ": No such file or directory");
  EXPECT_EQ(printed, "    + .env\n      DB_PASSWORD=marlow4\n");
}

TEST(TutorialSandbox, RootCreatedPrivateAndNeverThroughAPlantedEntry) {
  const ScratchDir dir;
  const fs::path root = tutorial_sandbox_root(dir.path(), 4242);
  EXPECT_EQ(root.filename(), "varn-tutorial-4242");

  // A leftover of this user's own is replaced by a fresh, empty, private root.
  dir.write("varn-tutorial-4242/alice/.env", "old");
  ::chmod(root.c_str(), 0755);
  // 0077 ^ 0777 is 0700, a umask that strips the owner's bits: mkdir alone would leave the root
  // with no permissions, so the 0700 expected below can come only from the chmod. The old umask
  // goes back before the next files are written.
  const mode_t old_umask = ::umask(0077 ^ 0777);
  ASSERT_TRUE(create_sandbox_root(root));
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(root));

  // Something planted at the path that is not a real directory stays, and the run refuses.
  dir.write("elsewhere/keep", "theirs");
  const fs::path linked = tutorial_sandbox_root(dir.path(), 4243);
  fs::create_directory_symlink(dir.path() / "elsewhere", linked);
  const fs::path file = tutorial_sandbox_root(dir.path(), 4244);
  dir.write(file.filename(), "a file");
  for (const fs::path& planted : {linked, file}) {
    const auto refused = create_sandbox_root(planted);
    ASSERT_FALSE(refused) << planted;
    EXPECT_EQ(refused.error().message, "could not create " + planted.string() + ": File exists");
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(slurp(dir.path() / "elsewhere" / "keep"), "theirs");
  EXPECT_EQ(slurp(file), "a file");
}

TEST(TutorialSandbox, HeartbeatWritten) {
  const ScratchDir dir;
  touch_heartbeat(dir.path());
  EXPECT_EQ(slurp(dir.path() / "heartbeat"), "live\n");
  // A root that is gone is no failure.
  touch_heartbeat(dir.path() / "gone");
}

TEST(TutorialSandbox, ReaperTakesOnlyOwnStaleDirectories) {
  const ScratchDir dir;
  const Clock::time_point now = Clock::now();
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::optional<seconds> heartbeat;  // none: no heartbeat file
    seconds dir_age;
    bool reaped;
  };
  // In the first two rows the heartbeat and the directory's own time disagree and the heartbeat
  // wins both ways: 7200 s reaps a fresh directory, 1800 s keeps one of 7200 s. Rows 103 to 106
  // sit one second on either side of the 3600 s limit, with and without a heartbeat file.
  const Case cases[] = {
      {"varn-tutorial-101", seconds(7200), seconds(0), true},
      {"varn-tutorial-102", seconds(1800), seconds(7200), false},
      {"varn-tutorial-103", seconds(3599), seconds(7200), false},
      {"varn-tutorial-104", seconds(3601), seconds(0), true},
      {"varn-tutorial-105", std::nullopt, seconds(3601), true},
      {"varn-tutorial-106", std::nullopt, seconds(3599), false},
      // A heartbeat from the future says nothing about its age.
      {"varn-tutorial-107", seconds(-600), seconds(7200), false},
      // Another program's directory is not judged at all.
      {"varn-other-108", seconds(7200), seconds(7200), false},
  };
  for (const Case& c : cases) {
    dir.write(fs::path(c.name) / "alice" / ".env", "DB_PASSWORD=marlow4\n");
    if (c.heartbeat) {
      dir.write(fs::path(c.name) / "heartbeat", "live\n");
      set_age(dir.path() / c.name / "heartbeat", now, *c.heartbeat);
    }
    // Done after the writes, since adding files to the directory updates its modification time.
    set_age(dir.path() / c.name, now, c.dir_age);
  }
  // Entries that are no real directory are left alone, however old: a link, even to a tree of
  // someone's files, and a plain file.
  dir.write("someone/files/keep", "theirs");
  const fs::path link = dir.path() / "varn-tutorial-link";
  fs::create_directory_symlink(dir.path() / "someone", link);
  // Link and target are both made old, so an age taken from either would be past the limit and
  // only the check for a real directory keeps them.
  set_age(dir.path() / "someone", now, seconds(7200));
  set_age(link, now, seconds(7200));
  dir.write("varn-tutorial-file", "plain");
  set_age(dir.path() / "varn-tutorial-file", now, seconds(7200));

  reap_stale_sandboxes(dir.path(), now);

  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / c.name)), !c.reaped) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(dir.path() / "someone" / "files" / "keep"), "theirs");
  EXPECT_EQ(slurp(dir.path() / "varn-tutorial-file"), "plain");
  // A temporary directory that cannot be listed reaps nothing and says nothing.
  reap_stale_sandboxes(dir.path() / "missing", now);
}

TEST(TutorialSandbox, RemovalRetriesAndItsThreeMessages) {
  using Exists = std::expected<bool, std::error_code>;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::error_code absent = std::make_error_code(std::errc::no_such_file_or_directory);
  // `removals` answers the remove calls in order and `checks` the exists calls; an empty
  // error_code means success. A failed removal skips the check, so the "last reason" row has three
  // removals and two checks, while `absent` passes as removed and needs one.
  struct Case {
    std::string name;
    std::vector<std::error_code> removals;  // one per attempt
    std::vector<Exists> checks;             // one per removal that reported success
    std::string message;
    int pauses;
  };
  // Only a name for the messages: the scripted operations do not touch the disk.
  const std::string root = "/tmp/varn-tutorial-77";
  const std::string kept =
      "; that tree is where the demo keys and the decrypted .env live, and a later run reaps it";
  const Case cases[] = {
      {"first attempt", {{}}, {false}, "\ninterrupted — removed " + root, 0},
      {"already gone", {absent}, {false}, "\ninterrupted — removed " + root, 0},
      {"third attempt", {denied, denied, {}}, {false}, "\ninterrupted — removed " + root, 2},
      {"removal fails",
       {denied, denied, denied},
       {},
       "\ninterrupted — could not remove " + root + " (Permission denied)" + kept,
       2},
      {"still there",
       {{}, {}, {}},
       {true, true, true},
       "\ninterrupted — could not remove " + root +
           " (the removal reported success and the path is still there)" + kept,
       2},
      {"unreadable",
       {{}, {}, {}},
       {std::unexpected(denied), std::unexpected(denied), std::unexpected(denied)},
       "\ninterrupted — could not remove " + root +
           " (the removal reported success and the path could not be read (Permission denied))" +
           kept,
       2},
      // The last attempt's reason is the one named.
      {"last reason",
       {denied, {}, {}},
       {true, std::unexpected(denied)},
       "\ninterrupted — could not remove " + root +
           " (the removal reported success and the path could not be read (Permission denied))" +
           kept,
       2},
  };
  for (const Case& c : cases) {
    // Copied into queues, since each call takes its answer off the front.
    std::deque<std::error_code> removals(c.removals.begin(), c.removals.end());
    std::deque<Exists> checks(c.checks.begin(), c.checks.end());
    int pauses = 0;
    const TreeRemovalOps ops{.remove =
                                 [&](const fs::path& path) {
                                   EXPECT_EQ(path, root);
                                   const std::error_code next = removals.front();
                                   removals.pop_front();
                                   return next;
                                 },
                             .exists =
                                 [&](const fs::path&) {
                                   const Exists next = checks.front();
                                   checks.pop_front();
                                   return next;
                                 },
                             .pause = [&] { ++pauses; }};
    EXPECT_EQ(remove_tree_with_retries(root, ops), c.message) << c.name;
    // A pause comes before the second and the third attempt, so a success at the first has 0 and
    // three attempts have 2.
    EXPECT_EQ(pauses, c.pauses) << c.name;
    // With both queues used up, no expected removal or check was left out.
    EXPECT_TRUE(removals.empty() && checks.empty()) << c.name;
  }
}

TEST(TutorialSandbox, RemovalOnTheDisk) {
  const ScratchDir dir;
  dir.write("varn-tutorial-9/alice/.env", "DB_PASSWORD=marlow4\n");
  const fs::path root = dir.path() / "varn-tutorial-9";
  // No operations are given, so the default os_tree_removal works on the real directory; a first
  // attempt that succeeds makes no pause.
  EXPECT_EQ(remove_tree_with_retries(root), "\ninterrupted — removed " + root.string());
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace varn::work
