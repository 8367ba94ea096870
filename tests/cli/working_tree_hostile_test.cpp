// What a hostile or unlucky working tree puts in front of the verbs that read it: the staging
// file a writer killed part-way leaves beside its target, and remote names that carry terminal
// control sequences into the status line.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The paths a porcelain status lists as the working tree ("~" rows), in its order.
std::vector<std::string> hostile_working_paths(const Result& status) {
  std::vector<std::string> paths;
  for (const std::string& line : text_lines(status.out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 3 && fields[0] == "~") paths.push_back(fields[1]);
  }
  return paths;
}

// A restore, surface or checkout killed between writing a file's new bytes and renaming them over
// it leaves a staging file such as `.a.txt.4242.0.varn-tmp`. No capture takes it for the user's
// file: status does not list it and the next change does not record it. `clean` does list it, as
// the unrecorded file it is, so it can be taken away. Names that only look alike are the user's.
TEST(WorkingTreeStaging, AKilledWritersStagingFileIsNeverRecorded) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "alpha\n");
  s.write_file("d/b.txt", "beta\n");
  const Result first = s.run({"new", "-m", "first"});
  ASSERT_EQ(first.status, 0) << first.err;

  const std::vector<std::string> staging = {".a.txt.4242.0.varn-tmp", ".tree-file.77.3.varn-tmp",
                                            "d/.b.txt.4242.17.varn-tmp"};
  const std::vector<std::string> look_alike = {".a.txt.4242.0.tmp", "d/b.txt.4242.1.varn-tmp"};
  for (const std::string& path : staging) s.write_file(path, "half-written\n");
  for (const std::string& path : look_alike) s.write_file(path, "mine\n");

  const Result status = s.run({"status", "--porcelain"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(hostile_working_paths(status),
            (std::vector<std::string>{".a.txt.4242.0.tmp", "a.txt", "d/b.txt",
                                      "d/b.txt.4242.1.varn-tmp"}));

  const Result second = s.run({"new", "-m", "second"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("first-seal summary (2 new paths):\n"
                            "  internal  .a.txt.4242.0.tmp\n"
                            "  internal  d/b.txt.4242.1.varn-tmp\n"),
            std::string::npos)
      << second.out;
  // Nothing is left over as an edit after the change that recorded everything else.
  const Result after = s.run({"status"});
  EXPECT_TRUE(after.out.ends_with(" is empty (no changes since the last `new`)\n")) << after.out;

  const std::string clean_tail =
      "nothing was removed — re-run with --force to remove them, and note that `varn undo` "
      "cannot bring back a file no change recorded\n";
  expect_ok(s.run({"clean"}),
            "would remove 3 paths no change records:\n"
            "  .a.txt.4242.0.varn-tmp\n"
            "  .tree-file.77.3.varn-tmp\n"
            "  d/.b.txt.4242.17.varn-tmp\n" +
                clean_tail);
  ASSERT_EQ(s.run({"clean", "--force"}).status, 0);
  for (const std::string& path : staging) EXPECT_FALSE(fs::exists(s.work() / path)) << path;
  for (const std::string& path : look_alike) EXPECT_EQ(s.read_file(path), "mine\n") << path;
}

// The id of a process that has ended: a staging name carrying it belongs to no running writer.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// gc removes what killed tree writers left: regular files of the exact staging shape, a day old,
// whose writer has ended. A writer still running, a younger file, a link, a directory and names
// that only look alike keep theirs; so does a file whose name is not varn's.
TEST(WorkingTreeStaging, GcRemovesTheStagingFilesOfEndedWriters) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "alpha\n");
  s.write_file("d/b.txt", "beta\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  const std::string ended = std::to_string(ended_process_id());
  const std::string running = std::to_string(::getpid());

  enum class Kind { kFile, kLink, kDirectory };
  struct Case {
    std::string path;
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".a.txt." + ended + ".0.varn-tmp", Kind::kFile, true},
      {"d/.b.txt." + ended + ".17.varn-tmp", Kind::kFile, true},
      {".a.txt." + running + ".1.varn-tmp", Kind::kFile, false},
      {".c.txt." + ended + ".2.varn-tmp", Kind::kLink, false},
      {".e." + ended + ".3.varn-tmp", Kind::kDirectory, false},
      {".a.txt." + ended + ".0.tmp", Kind::kFile, false},
      {"a.txt." + ended + ".0.varn-tmp", Kind::kFile, false},
      // Younger than a day: its writer may run where this process cannot see it.
      {".young.txt." + ended + ".4.varn-tmp", Kind::kFile, false},
  };
  for (const Case& c : cases) {
    switch (c.kind) {
      case Kind::kFile:
        s.write_file(c.path, "half-written\n");
        set_mtime(s.work() / c.path, c.path.starts_with(".young")
                                         ? std::stoll(std::string(kFixedClock)) - 86399
                                         : kLongAgo);
        break;
      case Kind::kLink:
        fs::create_symlink("a.txt", s.work() / c.path);
        break;
      case Kind::kDirectory:
        s.write_file(c.path + "/inside.txt", "kept\n");
        break;
    }
  }

  const Result dry = s.run({"gc", "-n"});
  EXPECT_EQ(dry.out, "would sweep 2 interrupted write(s), 26 B (26 bytes)\n") << dry.err;
  EXPECT_EQ(dry.err, "would sweep .a.txt." + ended +
                         ".0.varn-tmp (an interrupted write of a.txt)\n"
                         "would sweep d/.b.txt." +
                         ended + ".17.varn-tmp (an interrupted write of d/b.txt)\n");
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(s.work() / c.path)));
  const Result gc = s.run({"gc"});
  EXPECT_EQ(gc.out, "swept 2 interrupted write(s), 26 B (26 bytes)\n") << gc.err;
  EXPECT_EQ(gc.err, "swept .a.txt." + ended +
                        ".0.varn-tmp (an interrupted write of a.txt)\n"
                        "swept d/.b.txt." +
                        ended + ".17.varn-tmp (an interrupted write of d/b.txt)\n");
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(s.work() / c.path)), !c.removed) << c.path;
  }
  EXPECT_EQ(s.read_file("a.txt"), "alpha\n");
  EXPECT_EQ(s.read_file(".e." + ended + ".3.varn-tmp/inside.txt"), "kept\n");
}

// The staging shape is only a name: a user's own `.notes.txt.<pid>.0.varn-tmp` has it too. gc
// takes a file of that shape for a killed writer's only when the writer was writing a path some
// recorded version holds: the name beside it, in the same directory, or, under the writer's
// fallback name `tree-file`, a recorded name too long to carry the staging marks. Every file it
// sweeps is named on standard error with that path.
TEST(WorkingTreeStaging, GcSweepsOnlyWhatAWriterOfARecordedPathLeft) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string long_name(245, 'x');
  s.write_file("a.txt", "alpha\n");
  s.write_file("old.txt", "gone later\n");
  s.write_file("d/b.txt", "beta\n");
  s.write_file("long/" + long_name, "long\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  fs::remove(s.work() / "old.txt");
  ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
  s.write_file("notes.txt", "never recorded\n");
  const std::string ended = std::to_string(ended_process_id());

  struct Case {
    std::string path;
    std::string target;  // the recorded path it is swept as a write of; empty when kept
  };
  const std::vector<Case> cases = {
      {".a.txt." + ended + ".0.varn-tmp", "a.txt"},
      // Only an earlier version holds old.txt: its writer may have been a checkout of that one.
      {".old.txt." + ended + ".1.varn-tmp", "old.txt"},
      {"long/.tree-file." + ended + ".2.varn-tmp", "long/" + long_name},
      {".notes.txt." + ended + ".3.varn-tmp", ""},
      {".never.txt." + ended + ".4.varn-tmp", ""},
      {".b.txt." + ended + ".5.varn-tmp", ""},
      {"d/.a.txt." + ended + ".6.varn-tmp", ""},
      {".tree-file." + ended + ".7.varn-tmp", ""},
      {"d/.tree-file." + ended + ".8.varn-tmp", ""},
  };
  std::string dry_err;
  std::string swept_err;
  for (const Case& c : cases) {
    s.write_file(c.path, "mine\n");
    set_mtime(s.work() / c.path, kLongAgo);
    if (c.target.empty()) continue;
    const std::string line = c.path + " (an interrupted write of " + c.target + ")\n";
    dry_err += "would sweep " + line;
    swept_err += "swept " + line;
  }

  const Result dry = s.run({"gc", "--dry-run"});
  EXPECT_EQ(dry.out, "would sweep 3 interrupted write(s), 15 B (15 bytes)\n") << dry.err;
  EXPECT_EQ(dry.err, dry_err);
  const Result gc = s.run({"gc"});
  EXPECT_EQ(gc.out, "swept 3 interrupted write(s), 15 B (15 bytes)\n") << gc.err;
  EXPECT_EQ(gc.err, swept_err);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(s.work() / c.path), c.target.empty()) << c.path;
  }
  EXPECT_EQ(s.read_file("notes.txt"), "never recorded\n");
  EXPECT_EQ(s.read_file("long/" + long_name), "long\n");
}

// The remote's name reaches the human status line from the command line and the configuration:
// an escape sequence in it is shown, never obeyed, in every state of the line. The machine shapes
// keep their own escaping.
TEST(StatusRemoteLine, ANameCannotRepaintTheTerminal) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "alpha\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  const std::string name = "ev\x1b[2Jil";
  const std::string shown = "ev\u241b[2Jil";
  const Result bare = s.run({"status"});
  ASSERT_EQ(bare.status, 0) << bare.err;

  struct Case {
    std::string config;  // the repository's remote registry
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "  [info] remote  no remote '" + shown + "' configured — use `varn remote add " + shown +
               " <url>` or pass a URL directly\n"},
      {name + " = http://127.0.0.1:1\n",
       "  ⚠ remote " + shown +
           "  cannot tell — could not reach it\n"
           "    http: haves failed against http://127.0.0.1:1/haves: could not reach it (…).\n"
           "      check the URL and that the relay is up (`varn remote info <name>` probes it)\n"},
  };
  for (const Case& c : cases) {
    s.write_file(".varn/config", c.config);
    const Result r = s.run({"status", "--remote", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_transport_errors(r.out), bare.out + c.line);
  }
  const Result porcelain = s.run({"status", "--porcelain", "--remote", name});
  EXPECT_TRUE(porcelain.out.ends_with("\nR\t-\toffline\t-\t-\t-\n")) << porcelain.out;
  const Result json = s.run({"status", "--json", "--remote", name});
  EXPECT_NE(json.out.find("\"remote\":{\"name\":\"ev\\u001b[2Jil\",\"state\":\"offline\""),
            std::string::npos)
      << json.out;
}

}  // namespace
}  // namespace varn::test
