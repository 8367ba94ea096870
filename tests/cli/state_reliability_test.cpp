// The store's state files against what a damaged or tampered `.varn/` puts in their place, a lock
// that is in the way or held, a stopped `init`, and hostile command words: each verb answers at
// once, says which file is wrong and what to do, and nothing already recorded is touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

void state_age(const fs::path& p, std::int64_t seconds_ago) {
  const std::time_t then = std::time(nullptr) - seconds_ago;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

unsigned state_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What the store has recorded: every file of `.varn/` but the caches a read refreshes.
std::map<std::string, std::string> state_recorded(const Session& s) {
  auto files = store_file_bytes(s.work());
  files.erase(".varn/stat-cache");
  files.erase(".varn/object-digests");
  return files;
}

// init, then one finalized change holding a.txt.
struct StateRepo {
  Session s;
  StateRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
  }
  fs::path at(const std::string& name) const { return s.work() / ".varn" / name; }
  // Puts something else in the place of `.varn/<name>`.
  void replace(const std::string& name, const std::function<void(const fs::path&)>& make) const {
    fs::remove_all(at(name));
    fs::create_directories(at(name).parent_path());
    make(at(name));
  }
};

void state_fifo(const fs::path& p) {
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}
void state_directory(const fs::path& p) {
  fs::create_directory(p);
}
// 100 MB, sparse: nothing is written but the file's length.
void state_oversized(const fs::path& p) {
  {
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::resize_file(p, 100'000'000);
}

// A pipe, a directory or a file far past its format in a state file's place is refused at once
// (nothing waits on the pipe, nothing reads the 100 MB), naming the file; no file of the store
// changes.
TEST(StateReliability, ANonFileOrOversizedStateFileIsRefusedByName) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    std::vector<std::string> verb;
    std::string message;
  } cases[] = {
      {"identity", state_fifo, {"status"}, "backend error: ./.varn/identity: not a regular file"},
      {"identity",
       state_oversized,
       {"log"},
       "backend error: ./.varn/identity: larger than the 64 KiB this file may hold"},
      {"identity", state_directory, {"status"}, "backend error: ./.varn/identity: Is a directory"},
      {"graph", state_fifo, {"log"}, "backend error: ./.varn/graph: not a regular file"},
      {"abandoned", state_fifo, {"status"}, "backend error: ./.varn/abandoned: not a regular file"},
      {"heads",
       state_directory,
       {"new", "-m", "x"},
       "backend error: ./.varn/heads: Is a directory"},
      {"id", state_fifo, {"status"}, "io error: ./.varn/id: not a regular file"},
      {"ops", state_fifo, {"op", "log"}, "backend error: ./.varn/ops: not a regular file"},
      {"objects/pack/11",
       state_fifo,
       {"status"},
       "backend error: read pack ./.varn/objects/pack/11: not a regular file"},
  };
  for (const auto& c : cases) {
    StateRepo r;
    r.replace(c.name, c.make);
    // The 100 MB file is left out of the comparison, which would read it whole.
    const bool compare = c.make != state_oversized;
    const auto before = compare ? state_recorded(r.s) : std::map<std::string, std::string>{};
    const Result refused = r.s.run(c.verb);
    EXPECT_EQ(refused.out, "") << c.name;
    EXPECT_EQ(refused.err, refusal(c.message)) << c.name;
    EXPECT_EQ(refused.status, 1) << c.name;
    if (compare) {
      EXPECT_EQ(state_recorded(r.s), before) << c.name;
    }
  }
}

// Pointer files and files that only speed things up never fail a verb: a pipe or a huge file in
// their place reads as absent, at once.
TEST(StateReliability, APipeOrHugeFileWhereAPointerStandsReadsAsAbsent) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"store", state_fifo}, {"lane-id", state_fifo},        {"tip", state_oversized},
      {"dock", state_fifo},  {"tree-hash", state_oversized}, {"shallow", state_fifo},
  };
  for (const auto& c : cases) {
    StateRepo r;
    r.replace(c.name, c.make);
    const Result status = r.s.run({"status"});
    EXPECT_EQ(status.status, 0) << c.name << ": " << status.err;
  }
}

// A `working`, `tip` or `next-change` of the wrong length reads as absent, as the position's
// loaders define, and the verbs go on; an `identity` holding no name is damage, refused by every
// verb naming the file, since changes would otherwise be signed under no author.
TEST(StateReliability, SmallStateFilesOfTheWrongLength) {
  const std::string nameless =
      "malformed .varn/identity: it holds no name, and every store is made with one — write the "
      "identity name this repository was made with back into ./.varn/identity (its key's comment "
      "in id.pub is that name followed by @varn)";
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // empty: the verb goes on
  } cases[] = {
      {"working", "", ""},
      {"working", std::string(31, 'w'), ""},
      {"tip", std::string(33, 't'), ""},
      {"next-change", std::string(15, 'n'), ""},
      {"identity", "", nameless},
      {"identity", " \n", nameless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " holding " + std::to_string(c.bytes.size()) + " bytes");
    StateRepo r;
    r.s.write_file(fs::path(".varn") / c.name, c.bytes);
    const auto before = state_recorded(r.s);
    for (const char* verb : {"status", "log"}) {
      const Result run = r.s.run({verb});
      if (c.message.empty()) {
        EXPECT_EQ(run.status, 0) << verb << ": " << run.err;
      } else {
        EXPECT_EQ(run.err, refusal("backend error: " + c.message)) << verb;
        EXPECT_EQ(run.status, 1) << verb;
      }
    }
    if (!c.message.empty()) {
      EXPECT_EQ(state_recorded(r.s), before);
    }
  }
}

// A primary whose four files that name versions all exist: a lane spawned (the primary then
// follows its tip) and a described working change over "first".
struct NamingRepo {
  Session s;
  NamingRepo() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
    const Result spawned = s.run({"lane", "new", "--at", "../lane"});
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    s.write_file("b.txt", "b\n");
    const Result described = s.run({"describe", "-m", "wip", "--allow-primary"});
    EXPECT_EQ(described.status, 0) << described.err;
  }
};

// Flips one bit of the byte `at` places into the first place `file` holds `needle`, or into the
// file itself when there is no needle.
void flip_byte(const Session& s, const fs::path& file, std::size_t at,
               const std::string& needle = {}) {
  std::string bytes = s.read_file(file);
  const std::size_t base = needle.empty() ? 0 : bytes.find(needle);
  ASSERT_NE(base, std::string::npos) << file;
  ASSERT_LT(base + at, bytes.size()) << file;
  bytes[base + at] = static_cast<char>(bytes[base + at] ^ 0x01);
  s.write_file(file, bytes);
}

// The n of the first "`varn op restore <n>`" in the text; empty when there is none.
std::string restore_op_in(const std::string& text) {
  const std::string lead = "`varn op restore ";
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return {};
  const std::size_t from = at + lead.size();
  return text.substr(from, text.find('`', from) - from);
}

// One damaged byte in a file that names a version is never read as "no parent": every verb that
// reads the position refuses, naming the file and the operation that last wrote it, and records
// nothing; `verify` fails naming it; `op restore` of the operation named mends it.
TEST(StateReliability, APositionFileThatNamesNoHeldVersionIsRefusedByName) {
  const struct {
    const char* file;
    const char* needle;  // empty: the file's own bytes
    std::size_t at;
    const char* shown;  // the file the refusal names
  } cases[] = {
      {"heads", "", 5, "heads"},
      {"working", "", 5, "working"},
      {"tip", "", 5, "tip"},
      {"working-change", "tip", 3, "working-change"},      // a parent of the working version
      {"working-change", "working", 3, "working-change"},  // the working version's own id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) +
                 (*c.needle ? std::string(" at its copy of ") + c.needle : std::string()));
    NamingRepo r;
    const fs::path file = fs::path(".varn") / c.file;
    flip_byte(r.s, file, c.at, *c.needle ? r.s.read_file(fs::path(".varn") / c.needle) : "");
    const auto before = state_recorded(r.s);
    const std::string lead = std::string("varn: ./.varn/") + c.shown + " is damaged: it ";
    std::string refused_text;
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"log"},
          std::vector<std::string>{"new", "-m", "x", "--allow-primary"}}) {
      const Result refused = r.s.run(verb);
      EXPECT_EQ(refused.status, 1) << verb[0];
      EXPECT_EQ(refused.out, "") << verb[0];
      EXPECT_TRUE(refused.err.starts_with(lead)) << verb[0] << ": " << refused.err;
      EXPECT_NE(refused.err.find("\n  the last operation that wrote it is op "), std::string::npos)
          << refused.err;
      refused_text = refused.err;
    }
    EXPECT_EQ(state_recorded(r.s), before);

    const Result verified = r.s.run({"verify"});
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.out.find(std::string("damaged: ./.varn/") + c.shown + " "),
              std::string::npos)
        << verified.out;

    const std::string op = restore_op_in(refused_text);
    ASSERT_FALSE(op.empty()) << refused_text;
    const Result restored = r.s.run({"op", "restore", op});
    EXPECT_EQ(restored.status, 0) << restored.err;
    const Result status = r.s.run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\"wip\""), std::string::npos) << status.out;
    EXPECT_NE(r.s.run({"log"}).out.find("first"), std::string::npos);
    EXPECT_EQ(r.s.run({"verify"}).status, 0);
  }
}

// A working change that cannot be read is named for what it is, never taken for damage in the
// file that names one of its versions.
TEST(StateReliability, AnUnreadableWorkingChangeIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an ordinary user needs root";
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  s.write_file("b.txt", "b\n");
  ASSERT_EQ(s.run({"describe", "-m", "wip"}).status, 0);
  give_session_to_ordinary_user(s);
  const fs::path file = s.work() / ".varn/working-change";
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const std::optional<Result> r = run_as_ordinary_user(s, {"status"});
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  if (!r) GTEST_SKIP() << "cannot run varn as an ordinary user here";
  expect_refused(*r, refusal("./.varn/working-change cannot be read: Permission denied — it holds "
                             "this position's working change, so nothing reads past it and "
                             "nothing was written. Make the file readable (check its owner and "
                             "mode) and run the command again"));
}

// A lane's own position files are held to the same rule, in the lane and by `verify` from the
// primary.
TEST(StateReliability, ALanesPositionFileThatNamesNoHeldVersionIsRefusedByName) {
  NamingRepo r;
  const fs::path lane = fs::canonical(r.s.work().parent_path() / "lane");
  flip_byte(r.s, lane / ".varn" / "heads", 7);
  const Result refused = r.s.run({"status"}, {}, lane);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("varn: ./.varn/heads is damaged: it names version "))
      << refused.err;
  const Result verified = r.s.run({"verify"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(
      verified.out.find("damaged: " + (lane / ".varn" / "heads").string() + " names version "),
      std::string::npos)
      << verified.out;
  EXPECT_EQ(r.s.run({"status"}).status, 0);
}

// A small state file that is a link to another file, or holds another file's bytes, is never
// shown: what the verb says names the state file, and no byte of the other file reaches its
// output. The other file here is a stranger's, its first line a marker.
TEST(StateReliability, AnErrorNamesAStateFileAndNeverShowsAnotherFilesBytes) {
  const std::string marker = "MARKER-11 first line of someone else's file";
  const auto link_to_other = [](const Session& s, const fs::path& at) {
    fs::remove(s.work() / at);
    fs::create_symlink(s.home().parent_path() / "other.txt", s.work() / at);
  };
  const struct {
    const char* name;
    std::function<void(const Session&)> damage;
    std::vector<std::string> verb;
    std::string named;  // what the refusal names
  } cases[] = {
      {"store, a link",
       [&](const Session& s) {
         s.write_file(".varn/lane-id", "lane-0a0b0c");
         link_to_other(s, ".varn/store");
       },
       {"log"},
       "./.varn/store"},
      {"store, another file's bytes",
       [&](const Session& s) {
         s.write_file(".varn/lane-id", "lane-0a0b0c");
         s.write_file(".varn/store", marker + "\nsecond line\n");
       },
       {"log"},
       "./.varn/store"},
      {"lane-id, a link, in config --local",
       [&](const Session& s) {
         s.make_dir("lane/.varn");
         s.write_file("lane/.varn/store", fs::canonical(s.work() / ".varn").string());
         link_to_other(s, "lane/.varn/lane-id");
       },
       {"config", "set", "--local", "k", "v"},
       "a lane"},
      {"a lane's owner, a link",
       [&](const Session& s) {
         const Result spawned = s.run({"lane", "new", "--at", "../lane"});
         ASSERT_EQ(spawned.status, 0) << spawned.err;
         link_to_other(s, ".varn/lanes/lane/owner");
       },
       {"lane", "rm", "lane"},
       "unowned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateRepo r;
    r.s.write_file(r.s.home().parent_path() / "other.txt", marker + "\n");
    c.damage(r.s);
    const fs::path cwd =
        std::string(c.name).find("config") != std::string::npos ? r.s.work() / "lane" : r.s.work();
    const Result run = r.s.run(c.verb, {}, cwd);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ((run.out + run.err).find("MARKER-11"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  }
}

// A format version byte of 0 is one no varn writes: the file is damaged. One past this build's
// may be a newer varn's: the upgrade text stays, the file named and damage named as the other
// reading.
TEST(StateReliability, ADamagedVersionByteSaysDamagedAndNamesTheFile) {
  const struct {
    const char* name;
    char version;
    std::string message;
  } cases[] = {
      {"keyring", '\0',
       "backend error: ./.varn/keyring is damaged: its format version byte is 0, which no varn "
       "has ever written (this build reads v1 to v14) — restore the file from a backup"},
      {"graph", '\0',
       "backend error: ./.varn/graph is damaged: its format version byte is 0, which no varn has "
       "ever written (this build reads v1 to v14) — restore the file from a backup"},
      {"manifest", '\x0f',
       "./.varn/manifest: unsupported format version v15 — upgrade varn (this build reads up to "
       "v14); if no newer varn has written this repository, the file is damaged"},
      {"graph", '\xff',
       "./.varn/graph: unsupported format version v255 — upgrade varn (this build reads up to "
       "v14); if no newer varn has written this repository, the file is damaged"},
  };
  for (const auto& c : cases) {
    StateRepo r;
    std::string bytes = r.s.read_file(fs::path(".varn") / c.name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    bytes[0] = c.version;
    r.s.write_file(fs::path(".varn") / c.name, bytes);
    const Result refused = r.s.run({"status"});
    EXPECT_EQ(refused.err, refusal(c.message)) << c.name;
    EXPECT_EQ(refused.status, 1) << c.name;
  }
}

// A directory (or anything but the lock file) at `store.lock` never turns stale and is never
// removed: every verb that takes the lock stops at once and says what is in the way.
TEST(StateReliability, SomethingInThePlaceOfTheStoreLockStopsTheVerbAtOnce) {
  StateRepo r;
  r.replace("store.lock", state_directory);
  state_age(r.at("store.lock"), 3600);
  r.s.write_file("b.txt", "b\n");
  // Objects go in before the lock is taken (nothing names them yet); what names them does not.
  const auto recorded = [&] {
    return std::vector<std::string>{r.s.read_file(".varn/graph"), r.s.read_file(".varn/heads"),
                                    r.s.read_file(".varn/ops")};
  };
  const auto before = recorded();
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"new", "-m", "second"}, std::vector<std::string>{"gc"}}) {
    const Result refused = r.s.run(verb);
    EXPECT_EQ(refused.err,
              refusal("backend error: take the store lock ./.varn/store.lock: a directory is in "
                      "the way — the lock is an empty file varn makes and removes, and nothing "
                      "else belongs at that path; move it away, then run the command again"))
        << verb[0];
    EXPECT_EQ(refused.status, 1) << verb[0];
  }
  EXPECT_EQ(recorded(), before);
  EXPECT_TRUE(fs::is_directory(r.at("store.lock")));
}

// A lock left by a killed command holds the next one up to its stale age: past two seconds the
// waiter says once what it waits for, then takes the lock over and does its work.
TEST(StateReliability, AWaitForTheStoreLockIsToldOnStandardError) {
  StateRepo r;
  r.s.write_file("b.txt", "b\n");
  r.s.write_file(".varn/store.lock", "");
  state_age(r.at("store.lock"), 25);
  const Result waited = r.s.run({"new", "-m", "second"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  const std::string line =
      "waiting for the store lock ./.varn/store.lock: another varn command holds it; if that "
      "command was killed, the lock is taken over when it turns 30 seconds old (in ";
  EXPECT_TRUE(waited.err.starts_with(line)) << waited.err;
  EXPECT_EQ(waited.err.find(line, 1), std::string::npos) << "told once: " << waited.err;
  EXPECT_NE(r.s.run({"log"}).out.find("second"), std::string::npos);
  EXPECT_FALSE(fs::exists(r.at("store.lock")));
}

// Under umask 000 the store is still its owner's alone, and the secrets in it stay private.
TEST(StateReliability, TheStoreIsPrivateWhateverTheUmask) {
  Session s;
  const mode_t previous = ::umask(0);
  const Result made = s.run({"init", "--identity", "alice"});
  ::umask(previous);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(state_mode(s.work() / ".varn"), 0700u);
  for (const char* secret : {"id", "keyring", "escrow"}) {
    EXPECT_EQ(state_mode(s.work() / ".varn" / secret), 0600u) << secret;
  }
}

// An `init` stopped after writing the identity but before the graph leaves a store no verb can
// open: each says the store is incomplete and, while it holds no key, that starting over is safe;
// a key there is to be kept first.
TEST(StateReliability, AStoreAStoppedInitLeftSaysHowToStartOver) {
  Session s;
  s.make_dir(".varn");
  s.write_file(".varn/identity", "alice");
  const std::string incomplete =
      "backend error: the store ./.varn is incomplete: it has no graph file, as when `varn init` "
      "is stopped before it finishes. ";
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"log"}}) {
    EXPECT_EQ(s.run(verb).err,
              refusal(incomplete +
                      "It holds no key and no objects, so removing ./.varn and running `varn "
                      "init` again is safe"))
        << verb[0];
  }
  s.write_file(".varn/id", "not really a key");
  EXPECT_EQ(s.run({"status"}).err,
            refusal(incomplete +
                    "It holds a key (./.varn/id): keep a copy of that file, then remove ./.varn "
                    "and run `varn init` again"));
  fs::remove_all(s.work() / ".varn");
  EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  EXPECT_EQ(s.run({"status"}).status, 0);
}

// An operation the log cannot take is done, and said to be unrecorded; the run fails all the
// same, and the log is left as it was.
TEST(StateReliability, AnOperationTheLogCannotRecordIsWarnedOf) {
  const std::string warning_start = "warning: the operation log could not record this operation (";
  const std::string warning_end =
      "\n  the operation itself is done, but `varn undo` and `varn op log` will not see it\n";
  {
    StateRepo r;
    r.s.write_file(".varn/ops", std::string("\x0e\x00\x05", 3));
    r.s.write_file("b.txt", "b\n");
    const Result done = r.s.run({"new", "-m", "second"});
    EXPECT_EQ(done.status, 1);
    EXPECT_TRUE(done.err.starts_with(warning_start)) << done.err;
    EXPECT_NE(done.err.find("): backend error: ./.varn/ops: bundle truncated" + warning_end),
              std::string::npos)
        << done.err;
    EXPECT_EQ(r.s.read_file(".varn/ops"), std::string("\x0e\x00\x05", 3));
  }
  {
    StateRepo r;
    r.replace("ops", state_directory);
    const Result rotated = r.s.run({"id", "rotate", "wave"});
    EXPECT_EQ(rotated.status, 1) << rotated.err;
    EXPECT_EQ(rotated.err, warning_start +
                               "id rotate (new keypair + re-grant wave)): backend error: "
                               "./.varn/ops: Is a directory" +
                               warning_end);
  }
}

// A state file that cannot be put in place (here a directory stands where it goes; a full disk
// or a refused write fails the same step) stops the verb naming the file.
TEST(StateReliability, AStateFileThatCannotBeWrittenIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"resolved", "varn: backend error: write ./.varn/resolved: Is a directory\n"},
      {"working", "varn: write working state: ./.varn/working: Is a directory\n"},
  };
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    StateRepo r;
    r.replace(name, state_directory);
    r.s.write_file("b.txt", "b\n");
    const Result described = r.s.run({"describe", "-m", "second"});
    EXPECT_EQ(described.status, 1);
    EXPECT_EQ(described.err, err);
  }
}

// Undo and op restore rewrite the position's files too: one that cannot be read or replaced stops
// them naming it, with the view left as it was.
TEST(StateReliability, APositionFileTheViewRestoreCannotWriteIsNamed) {
  for (const char* name : {"working", "next-change", "tip"}) {
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"undo"}, std::vector<std::string>{"op", "restore", "1"}}) {
      SCOPED_TRACE(std::string(name) + " " + verb[0]);
      StateRepo r;
      r.replace(name, state_directory);
      const std::string heads = r.s.read_file(".varn/heads");
      expect_refused(r.s.run(verb), refusal(std::string("write working state: ./.varn/") + name +
                                            ": Is a directory"));
      EXPECT_EQ(r.s.read_file(".varn/heads"), heads);
    }
  }
}

// The did-you-mean search is bounded: a word of 130 KB (near the longest one argument may be) is
// answered at once, with no suggestion.
TEST(StateReliability, AHugeUnknownCommandWordIsAnsweredAtOnce) {
  Session s;
  const std::string word(130'000, 'q');
  const Result r = s.run({word});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "varn: unknown command '" + word + "'\n\nrun `varn --help` for every verb\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(s.run({"statsu"}).err,
            "varn: unknown command 'statsu' — did you mean `varn status`?\n\nrun `varn --help` for "
            "every verb\n");
}

}  // namespace
}  // namespace varn::test
