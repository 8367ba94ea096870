/*
 * Tests for parsing declared gates, running one phase of them and wording the refusals. Most tests
 * turn gate text into a parsed file, run or list its rows, and compare short one-line summaries,
 * so a change of wording or order in the tested code shows up as a changed string. A recording
 * spawner stands in for real children in most runner tests; two tests start real ones. The last
 * group goes through the whole phase call, where a fixture supplies the gates file, the spawner
 * and a counted answer for the subject. Message files live only while their gate's command does,
 * so their content and mode are captured during the spawn call.
 */
#include "varn-work/policy/gates.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using Kind = GateOutcome::Kind;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves the file was there.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One gate as "name phase posture command text @line".
std::string gate_summary(const Gate& gate) {
  // The command part shows placeholders as written, so a case can tell a declared `{paths}` from
  // an expanded one, though not a placeholder from a literal with the same spelling.
  return gate.name + " " + std::string(gate_phase_name(gate.phase)) + " " +
         std::string(gate_posture_name(gate.posture)) + " " + gate_command_text(gate) + " @" +
         std::to_string(gate.line);
}

// The message comes before the offending line, the reverse of how one might read the file: "2:
// <why> — <the line>".
std::string error_summary(const GateLineError& error) {
  return std::to_string(error.line) + ": " + error.message + " — " + error.text;
}

// One input text with the summaries expected from it. Both lists are compared whole and in order,
// so an extra gate or a missing error fails the case as well.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<std::string> gates;
  std::vector<std::string> errors;
};

// The `{}` marks where the rejected word goes; phase_message fills it in.
constexpr std::string_view kPhaseMessage =
    "the phase must be `finalize`, `push` or `land`; `{}` is not one — and if it is a git hook "
    "name, that hook has no moment here: varn has no index, no checkout, no rebase and no merge "
    "commit, so nothing stands where it would run (ADR 0076, #2101)";

// Relies on the template holding `{}`: without it find gives npos and replace throws.
// phase_message("Finalize") yields "...; `Finalize` is not one...".
std::string phase_message(std::string_view word) {
  std::string text(kPhaseMessage);
  text.replace(text.find("{}"), 2, word);
  return text;
}

// Shared by the cases for both placeholders, since a push gate gets the same message for
// `{message}` as for `{paths}`.
const std::string kPushPlaceholder =
    "`{message}` and `{paths}` name the one change a phase signs, and a `push` commits every "
    "unpushed change at once — it has no single message or path set to hand over";

TEST(GatesFile, ParsesEveryLineAndReportsEveryBadOne) {
  // Two literals below need care when edited. The NUL case passes an explicit length, 30 bytes for
  // each of its two lines, since a plain literal would end at the NUL. The C1 case splits its
  // literal after \x9B, because a hex escape would otherwise take the following 2 as one more
  // digit.
  const std::vector<ParseCase> cases = {
      {"only comments and blanks", "# guards\n\n   \n\t# more\n", {}, {}},
      {"the example file",
       "# guards of this checkout\n"
       "fmt finalize required tools/fmt-check {paths}\n"
       "msg finalize honored tools/check-msg {message}\n"
       "tests push honored make test\n"
       "pipeline finalize honored varn pipeline run --on change\n",
       {"fmt finalize required tools/fmt-check {paths} @2",
        "msg finalize honored tools/check-msg {message} @3", "tests push honored make test @4",
        "pipeline finalize honored varn pipeline run --on change @5"},
       {}},
      {"byte-order mark and CRLF, numbered with blank and comment lines",
       "\xEF\xBB\xBF# c\r\n\r\n  a   land\trequired  true  \r\nb push required\r\n",
       {"a land required true @3"},
       {"4: a gate is a name, a phase, a break-glass posture and a command — b push required"}},
      {"git's hook names",
       "a pre-commit honored true\nb pre-push honored true\nc post-merge honored true\n",
       {},
       {"1: `pre-commit` is git's name for this moment; here it is `finalize` — a pre-commit "
        "honored true",
        "2: `pre-push` is git's name for this moment; here it is `push` — b pre-push honored true",
        "3: " + phase_message("post-merge") + " — c post-merge honored true"}},
      {"a phase compared exactly",
       "a Finalize honored true\n",
       {},
       {"1: " + phase_message("Finalize") + " — a Finalize honored true"}},
      {"a bad posture",
       "a finalize optional true\n",
       {},
       {"1: the break-glass posture must be `honored` or `required` — a finalize optional true"}},
      {"a repeated name: the later line is the bad one",
       "lint finalize honored true\nlint push required false\n",
       {"lint finalize honored true @1"},
       {"2: that name is already declared, and a refusal names one gate — lint push required "
        "false"}},
      {"a push gate may not take a placeholder",
       "a push honored check {paths}\nb push honored check {message}\n"
       "c finalize honored check {message} {paths}\nd land honored check {paths} {message}\n",
       {"c finalize honored check {message} {paths} @3",
        "d land honored check {paths} {message} @4"},
       {"1: " + kPushPlaceholder + " — a push honored check {paths}",
        "2: " + kPushPlaceholder + " — b push honored check {message}"}},
      {"placeholders only as whole argument words",
       "a push honored {paths} --msg={message} x{paths}\n",
       {"a push honored {paths} --msg={message} x{paths} @1"},
       {}},
      {"a line that is not UTF-8; a comment may be anything",
       "# caf\xE9\nbad finalize honored echo caf\xE9\n",
       {},
       {"2: a gate line is UTF-8 text, and this one is not — bad finalize honored echo "
        "caf\xEF\xBF\xBD"}},
      {"control bytes, a NUL among them, are refused and shown escaped",
       std::string("nul finalize honored echo a\0b\nesc land required printf \x1b[2J\n", 60),
       {},
       {"1: a gate line holds a control character — nul finalize honored echo a\\x00b",
        "2: a gate line holds a control character — esc land required printf \\x1b[2J"}},
      // U+009B is the one-character form of ESC [, which some terminals act on as such.
      {"C1 control characters are refused like C0 ones",
       "csi land required printf \xC2\x9B"
       "2J\nnel land required true\xC2\x85x\n",
       {},
       {"1: a gate line holds a control character — csi land required printf \\xc2\\x9b2J",
        "2: a gate line holds a control character — nel land required true\\xc2\\x85x"}},
  };
  // The case name is printed on failure, as the summaries alone would not say which text they came
  // from.
  for (const ParseCase& c : cases) {
    const GatesFile file = parse_gates_file(c.text);
    std::vector<std::string> gates;
    for (const Gate& gate : file.gates) gates.push_back(gate_summary(gate));
    std::vector<std::string> errors;
    for (const GateLineError& error : file.errors) errors.push_back(error_summary(error));
    EXPECT_EQ(gates, c.gates) << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

// The first word after the posture is the program, so of the two `{paths}` words only the second
// is a placeholder. The third word merely contains `{message}` and stays a literal.
TEST(GatesFile, PlaceholdersAreTypedAndTheProgramIsLiteral) {
  const GatesFile file =
      parse_gates_file("a finalize honored {paths} {paths} --m={message} {message}\n");
  // An ASSERT rather than an EXPECT, because the next line indexes the vector and would read past
  // its end if the line had been refused.
  ASSERT_EQ(file.gates.size(), 1u);
  const Gate& gate = file.gates[0];
  EXPECT_EQ(gate.program, "{paths}");
  // A placeholder is compared with an empty word: the kind alone carries its meaning, and equality
  // covers both fields.
  EXPECT_EQ(gate.args, (std::vector<CommandArg>{{CommandArg::Kind::kPaths, ""},
                                                {CommandArg::Kind::kLiteral, "--m={message}"},
                                                {CommandArg::Kind::kMessage, ""}}));
  EXPECT_TRUE(phase_uses_placeholders(file, GatePhase::kFinalize));
  EXPECT_FALSE(phase_uses_placeholders(file, GatePhase::kLand));
  // Here `{paths}` is the program and `{message}` is part of a longer word, so neither counts. A
  // phase with just such gates has no need of a subject.
  const GatesFile literal = parse_gates_file("a finalize honored {paths} --m={message}\n");
  EXPECT_FALSE(phase_uses_placeholders(literal, GatePhase::kFinalize));
}

// Absence is the one case that counts as "no gates"; the two entries below that exist but cannot
// be read must be refused, not treated as empty.
TEST(GatesFile, LoadingAMissingFileDeclaresNothingAndAnUnreadableOneIsRefused) {
  const ScratchDir dir;
  const auto missing = load_gates(dir.path() / "gates");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->gates.empty());
  EXPECT_TRUE(missing->errors.empty());

  dir.write("gates", "a land required true\n");
  const auto read = load_gates(dir.path() / "gates");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->gates.size(), 1u);

  // The link exists though its target does not. A check that followed links would report "not
  // found" and take this for a missing file, dropping the declared guards without a word.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const auto dangling = load_gates(dir.path() / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().code, "gate_malformed");

  // A folder is something at the path that is not a regular file, and the system's own text for
  // that error must appear in the message.
  dir.mkdir("folder");
  const auto unreadable = load_gates(dir.path() / "folder");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code, "gate_malformed");
  EXPECT_EQ(unreadable.error().message,
            "`.varn/gates` could not be read (Is a directory), so no gate ran\n  a declared guard "
            "that cannot be read is not a guard — fix the file or delete it");
}

// A checkout may declare many gates; telling a repeated name from a new one must not cost a look
// at every earlier gate (with 100,000 gates that took over a minute before the first row).
TEST(GatesFile, ManyGatesStillFindTheOneRepeatedName) {
  // Large enough that comparing each name with all earlier ones would take billions of steps, so a
  // return to such a search shows as a very slow test.
  constexpr std::size_t kCount = 100'000;
  std::string text;
  for (std::size_t i = 0; i < kCount; ++i)
    text += "g" + std::to_string(i) + " land required true\n";
  text += "g0 push honored false\n";
  const GatesFile file = parse_gates_file(text);
  EXPECT_EQ(file.gates.size(), kCount);
  ASSERT_EQ(file.errors.size(), 1u);
  EXPECT_EQ(error_summary(file.errors.front()),
            std::to_string(kCount + 1) +
                ": that name is already declared, and a refusal names one gate — g0 push honored "
                "false");
  // A line refused for another reason declares no name, so a later line may take it.
  const GatesFile retaken = parse_gates_file("a land often true\na land required true\n");
  // The first `a` fails on its posture "often", so the name stays free and the second line becomes
  // the one gate.
  EXPECT_EQ(retaken.gates.size(), 1u);
  EXPECT_EQ(retaken.errors.size(), 1u);
}

TEST(GatesFile, TheMalformedRefusalListsEveryBadLine) {
  EXPECT_EQ(gates_malformed_error({}), std::nullopt);
  // The blank third line still counts, so the bad lines are 2 and 4. The good first line does not
  // save the file: a single bad line stops every gate.
  const GatesFile file = parse_gates_file("ok land required true\nx\n\ny land often true\n");
  const auto error = gates_malformed_error(file.errors);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "gate_malformed");
  EXPECT_EQ(error->message,
            "`.varn/gates` holds a line that is not a gate, so no gate ran:\n"
            "  line 2: a gate is a name, a phase, a break-glass posture and a command — x\n"
            "  line 4: the break-glass posture must be `honored` or `required` — y land often "
            "true\n"
            "  a declared guard that cannot be read is not a guard — fix the line or delete it");
  // Neither a listing nor a run goes ahead.
  EXPECT_EQ(list_gate_rows(file, std::nullopt).error().code, "gate_malformed");
}

// Both texts list the phases in the order of the enum, and the parser takes no word beyond those
// three.
TEST(GatesFile, PhaseTexts) {
  EXPECT_EQ(phase_choices_text(), "`finalize`, `push` or `land`");
  EXPECT_EQ(phase_names_bar(), "finalize|push|land");
  EXPECT_EQ(parse_gate_phase("land"), GatePhase::kLand);
  EXPECT_EQ(parse_gate_phase("merge"), std::nullopt);
}

// A spawner that runs nothing: it records each command (and the message files it names, read
// while the "child" runs) and answers with the status set for its program.
class RecordingSpawner : public Spawner {
 public:
  // What one call was given. The files and modes must be copied during the call, because a message
  // file is removed soon after it.
  struct Seen {
    std::string program;
    std::vector<std::string> args;
    std::optional<fs::path> cwd;
    std::map<std::string, std::string> files;  // path → content, for arguments naming files
    std::map<std::string, unsigned> modes;
  };
  // Keyed by program. A program with no entry exits 0, so a test sets answers just for the gates
  // that should fail. A status without a code stands for a killed child, and an unexpected value
  // for one that could not start.
  std::map<std::string, std::expected<ProcessStatus, SpawnFailure>> answers;
  // Mutable because the spawner's methods are const, yet each run has to be recorded.
  mutable std::vector<Seen> seen;

  std::expected<ProcessStatus, SpawnFailure> run_inherited(const ProcessSpec& spec) const override {
    Seen s{spec.program, spec.args, spec.cwd, {}, {}};
    for (const std::string& arg : spec.args) {
      // lstat does not follow links, so a link in place of the message file would be recorded with
      // its own mode. Arguments that name nothing on disk are passed over. Relative ones are
      // looked up from the test's own directory, not from the command's cwd.
      struct stat st {};
      if (::lstat(arg.c_str(), &st) == 0) {
        s.files[arg] = read_all(arg);
        // The mask drops the file-type bits and keeps the permission bits, so an owner-only file
        // compares equal to 0600.
        s.modes[arg] = st.st_mode & 07777;
      }
    }
    // Recorded before the answer is looked up, so a command that is answered with a start failure
    // still counts as seen.
    seen.push_back(std::move(s));
    const auto it = answers.find(spec.program);
    if (it != answers.end()) return it->second;
    return ProcessStatus{0, true};
  }
  // Gates run through run_inherited, which shares the terminal. The other methods are here to
  // complete the interface and return empty results.
  CapturedResult run_captured(const ProcessSpec&) const override { return ProcessOutput{}; }
  CapturedResult spawn_piped(const ProcessSpec&) const override { return ProcessOutput{}; }
  void run_parallel(std::span<const ProcessSpec>, std::size_t, TickDuration,
                    const ProgressCallback&, const CompletionCallback&) const override {}
};

std::string outcome_summary(const GateRow& row) {
  switch (row.outcome.kind) {
    case Kind::kPassed:
      return row.name + " passed";
    case Kind::kRefused:
      // A refusal without an exit code means the child was killed, which must not read as some
      // number.
      return row.name + " refused " +
             (row.outcome.code ? std::to_string(*row.outcome.code) : std::string("killed"));
    case Kind::kSkipped:
      return row.name + " skipped";
    case Kind::kUnstartable:
      return row.name + " unstartable: " + row.outcome.text;
    case Kind::kNotRun:
      return row.name + " not run";
  }
  return {};
}

std::vector<std::string> summaries(const std::vector<GateRow>& rows) {
  std::vector<std::string> out;
  for (const GateRow& row : rows) out.push_back(outcome_summary(row));
  return out;
}

// No paths at all is a legal subject: `--all {paths} --end` then becomes `--all --end`, with no
// empty argument between. "a b.txt" stays one argument despite its space, since no shell splits
// it.
TEST(GateRunner, PathsExpandToOneArgumentEachInTheSubjectsOrder) {
  const GatesFile file = parse_gates_file(
      "fmt finalize required fmt-check --all {paths} --end\n"
      "other land required fmt-check {paths}\n");
  RecordingSpawner spawner;
  const fs::path dir = "/repo/root";
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, std::vector<std::string>{"a b.txt", "dir/sub/file.txt", "z"}}) {
    // The spawner is shared by both rounds, so the first round's record must go before the size
    // check below.
    spawner.seen.clear();
    const auto rows = run_phase_rows(file, GatePhase::kFinalize, spawner, dir, false,
                                     GateSubject{std::nullopt, paths});
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(summaries(*rows), std::vector<std::string>{"fmt passed"});
    ASSERT_EQ(spawner.seen.size(), 1u);
    std::vector<std::string> expected = {"--all"};
    expected.insert(expected.end(), paths.begin(), paths.end());
    expected.push_back("--end");
    EXPECT_EQ(spawner.seen[0].program, "fmt-check");
    EXPECT_EQ(spawner.seen[0].args, expected);
    EXPECT_EQ(spawner.seen[0].cwd, dir);
  }
}

// A file name is never an option of the gate's program: a path that begins with "-" goes as
// "./" and the path, every other path as it is.
TEST(GateRunner, APathThatLooksLikeAnOptionIsHandedOverAsAPath) {
  const GatesFile file = parse_gates_file("lint finalize required sed -n p {paths}\n");
  RecordingSpawner spawner;
  // Covers a lone "-", which many programs take as standard input, and "--", which often ends the
  // options. "a/-x" and "x-" hold a dash elsewhere and must stay as they are.
  const std::vector<std::string> paths = {"--",         "-",  "-fhelper.sed", "a/-x",
                                          "helper.sed", "x-", "--version"};
  const auto rows = run_phase_rows(file, GatePhase::kFinalize, spawner, "/repo/root", false,
                                   GateSubject{std::nullopt, paths});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(spawner.seen.size(), 1u);
  // The declared words "-n" and "p" are left alone: only expanded paths get the "./", because
  // options written in the gates file are meant as options.
  EXPECT_EQ(spawner.seen[0].args,
            (std::vector<std::string>{"-n", "p", "./--", "./-", "./-fhelper.sed", "a/-x",
                                      "helper.sed", "x-", "./--version"}));
}

// Gate `one` names the message twice and must get one file for both; gate `two` must get a file of
// its own, as the first is removed once its gate is over.
TEST(GateRunner, TheMessageFileIsPrivateSharedWithinAGateAndGoneAfterIt) {
  const GatesFile file = parse_gates_file(
      "one finalize required check {message} --again {message}\n"
      "two finalize required check {message}\n");
  RecordingSpawner spawner;
  const auto rows =
      run_phase_rows(file, GatePhase::kFinalize, spawner, "/", false, GateSubject{"fix", {}});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(summaries(*rows), (std::vector<std::string>{"one passed", "two passed"}));
  ASSERT_EQ(spawner.seen.size(), 2u);
  const std::vector<std::string>& first = spawner.seen[0].args;
  ASSERT_EQ(first.size(), 3u);
  // Index 1 is the literal `--again`, so 0 and 2 are the two expansions of `{message}`.
  EXPECT_EQ(first[0], first[2]);
  const std::string& second = spawner.seen[1].args.at(0);
  EXPECT_NE(first[0], second);
  const std::vector<std::pair<std::string, const RecordingSpawner::Seen*>> files = {
      {first[0], &spawner.seen[0]}, {second, &spawner.seen[1]}};
  for (const auto& [path, seen] : files) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("varn-gate-message-" +
                                                               std::to_string(::getpid()) + "-"))
        << path;
    // Read from the spawner's record, not the disk: by now the file has been removed, as the last
    // check of this loop demands.
    EXPECT_EQ(seen->files.at(path), "fix\n");
    EXPECT_EQ(seen->modes.at(path), 0600u);
    // symlink_status looks at the name itself, so even a dangling link left behind would fail the
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
}

// A line feed is added just when the message lacks one at its end: "fix" gains one,
// "subject\n\nbody\n" stays as it is, and an empty message becomes a single line feed.
TEST(GateRunner, TheMessageFileEndsInOneLineFeed) {
  for (const auto& [message, content] : std::vector<std::pair<std::string, std::string>>{
           {"fix", "fix\n"}, {"subject\n\nbody\n", "subject\n\nbody\n"}, {"", "\n"}}) {
    // The returned command owns the message file, so it must stay alive until the content has been
    // read; each turn of the loop then removes its own file.
    const auto command = build_gate_command(
        "check", std::vector<CommandArg>{parse_command_arg("{message}")}, "/", {message, {}});
    ASSERT_TRUE(command.has_value()) << command.error();
    ASSERT_TRUE(command->message_file.has_value());
    EXPECT_EQ(read_all(command->message_file->path()), content);
  }
}

TEST(GateRunner, AMessageFileInAMissingRelativeTempDirIsNamedAbsolutely) {
  // The gate runs elsewhere, so the path handed over and the one a failure names are absolute.
  const char* before = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", "no-such-temp-dir", 1);
  const auto command = build_gate_command(
      "check", std::vector<CommandArg>{parse_command_arg("{message}")}, "/", {"fix", {}});
  // Restored before the assertions, since a failing ASSERT leaves the function at once and would
  // pass the broken directory on to later tests.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(command.has_value());
  const std::string prefix = "could not write the `{message}` file " +
                             (fs::current_path() / "no-such-temp-dir").string() +
                             "/varn-gate-message-";
  // The pid and counter between prefix and suffix are not compared, as the counter's value depends
  // on the message files this process wrote earlier.
  EXPECT_TRUE(command.error().starts_with(prefix)) << command.error();
  EXPECT_TRUE(command.error().ends_with(".txt: No such file or directory")) << command.error();
}

// A signal that ends the program while a gate runs (an interrupt, a hang-up, a plain kill) still
// ends it, but not before the gate's message file, the description about to be signed, is gone.
TEST(GateRunner, AProgramEndedBySignalMidGateLeavesNoMessageFile) {
  const ScratchDir dir;
  dir.mkdir("tmp");
  // `$PPID` is the script's parent, so the gate ends the very process that runs it, while that
  // process is waiting and the message file still exists.
  dir.write("stop-the-runner", "#!/bin/sh\nkill -TERM $PPID\n");
  fs::permissions(dir.path() / "stop-the-runner", fs::perms::owner_all);
  const GatesFile file = parse_gates_file("msg finalize required ./stop-the-runner {message}\n");
  // The run happens in a forked process because the signal has to end it, which would otherwise
  // take the whole test program along. Setting TMPDIR there also leaves this process's environment
  // alone.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    const OsSpawner spawner;
    (void)run_phase_rows(file, GatePhase::kFinalize, spawner, dir.path(), false,
                         GateSubject{"secret plan", {}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  // Had the runner outlived the signal, it would have reached _exit(0) and this check would fail:
  // cleaning up must not turn into ignoring the signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(GateRunner, AMessageFileNeverGoesThroughAPlantedName) {
  const ScratchDir dir;
  dir.write("target", "keep");
  // The name that counter value 0 gives, taken in advance by a link to a file the write must not
  // touch.
  const std::string taken = "varn-gate-message-" + std::to_string(::getpid()) + "-0.txt";
  fs::create_symlink(dir.path() / "target", dir.path() / taken);
  std::atomic<std::uint64_t> counter{0};
  {
    // Value 0 meets the planted link and is given up, so the file gets value 1. The inner scope
    // ends the file's life, which lets the check after it see the name gone.
    const auto file = write_gate_message_file(dir.path(), "fix", counter);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->path().filename(),
              "varn-gate-message-" + std::to_string(::getpid()) + "-1.txt");
    EXPECT_EQ(read_all(file->path()), "fix\n");
    EXPECT_EQ(fs::status(file->path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(
      fs::exists(dir.path() / ("varn-gate-message-" + std::to_string(::getpid()) + "-1.txt")));
  // Neither followed nor replaced: the link's target keeps its content and the link is still
  // there.
  EXPECT_EQ(read_all(dir.path() / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / taken));

  // A missing directory is a final error, not a taken name, so no further counter value is tried.
  // Values 0 and 1 are used up, hence "-2.txt" in the text.
  const auto failed = write_gate_message_file(dir.path() / "missing", "fix", counter);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "could not write the `{message}` file " +
                                (dir.path() / "missing" /
                                 ("varn-gate-message-" + std::to_string(::getpid()) + "-2.txt"))
                                    .string() +
                                ": No such file or directory");
}

// Mixes each way a gate can end in one phase, apart from being skipped, to show that a failure
// does not keep later gates from running. `later` belongs to push and must give no row.
TEST(GateRunner, EveryGateRunsWhateverTheOthersAnswered) {
  const GatesFile file = parse_gates_file(
      "msg finalize honored check {message}\n"
      "tests finalize required make test\n"
      "gone finalize honored no-such-tool\n"
      "killed finalize honored victim\n"
      "lint finalize honored lint\n"
      "later push required lint\n");
  RecordingSpawner spawner;
  spawner.answers["make"] = ProcessStatus{3, false};
  spawner.answers["no-such-tool"] = std::unexpected("No such file or directory");
  spawner.answers["victim"] = ProcessStatus{std::nullopt, false};
  // An empty subject has no message, so `msg` fails while its command is being built.
  const auto rows = run_phase_rows(file, GatePhase::kFinalize, spawner, "/", false, GateSubject{});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(summaries(*rows),
            (std::vector<std::string>{
                "msg unstartable: `{message}` names the message about to be signed, and the "
                "working change has none — `varn describe -m <subject>` first",
                "tests refused 3", "gone unstartable: No such file or directory",
                "killed refused killed", "lint passed"}));
  // Five rows but four spawns: `msg` never reached the spawner, while `gone` did and was told it
  // could not start.
  EXPECT_EQ(spawner.seen.size(), 4u);

  const auto error = gate_refusal_error(*rows, GatePhase::kFinalize);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "gate_refused");
  // Lists the failing rows in file order and leaves out `lint`, which passed. The `--skip-gates`
  // hint appears because some of the failing gates are declared `honored`.
  EXPECT_EQ(error->message,
            "varn new refused by a declared gate:\n"
            "  gate 'msg' never started (`{message}` names the message about to be signed, and "
            "the working change has none — `varn describe -m <subject>` first): check {message}\n"
            "  gate 'tests' exited 3: make test\n"
            "  gate 'gone' never started (No such file or directory): no-such-tool\n"
            "  gate 'killed' was killed: victim\n"
            "  `varn gates --run --phase finalize --json` reports every gate as data; "
            "`--skip-gates` overrides the ones declared `honored`");
  EXPECT_EQ(break_glass_note(*rows), std::nullopt);
}

TEST(GateRunner, SkippingHonoredGatesLeavesTheRequiredOnesAndANote) {
  const GatesFile file = parse_gates_file(
      "lint push honored lint\n"
      "guard push required guard\n"
      "tests push honored make test\n");
  RecordingSpawner spawner;
  spawner.answers["guard"] = ProcessStatus{1, false};
  // The `true` asks to skip honored gates. `lint` and `tests` still get rows, which is where the
  // break-glass note finds their names.
  const auto rows = run_phase_rows(file, GatePhase::kPush, spawner, "/", true, GateSubject{});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(summaries(*rows),
            (std::vector<std::string>{"lint skipped", "guard refused 1", "tests skipped"}));
  // Only `guard` is spawned: skipping takes place before the spawner is called.
  EXPECT_EQ(spawner.seen.size(), 1u);
  EXPECT_EQ(break_glass_note(*rows), "break-glass: --skip-gates skipped lint, tests");
  // Only a required gate failed, so the hint about --skip-gates would be no help.
  EXPECT_EQ(gate_refusal_error(*rows, GatePhase::kPush)->message,
            "varn push refused by a declared gate:\n"
            "  gate 'guard' exited 1: guard\n"
            "  `varn gates --run --phase push --json` reports every gate as data");
  // The opening words follow the phase argument, not the rows: these are still the push rows. The
  // 16 characters compared are "varn-first land ".
  EXPECT_EQ(gate_refusal_error(*rows, GatePhase::kLand)->message.substr(0, 16), "varn-first land ");
}

TEST(GateRunner, ListingRowsSpawnNothing) {
  const GatesFile file = parse_gates_file("a push honored x\nb land required y {paths}\n");
  // No phase given means every gate, across phases and in file order.
  const auto all = list_gate_rows(file, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(summaries(*all), (std::vector<std::string>{"a not run", "b not run"}));
  // The command is shown as declared. Nothing is expanded, so a listing needs no subject.
  EXPECT_EQ((*all)[1].command, "y {paths}");
  const auto land = list_gate_rows(file, GatePhase::kLand);
  EXPECT_EQ(summaries(*land), std::vector<std::string>{"b not run"});
}

// Runs through the operating system: `true` is found by the usual program search, `tools/exit3` is
// relative and lies under the directory the gates run in, and the third name must not exist on the
// machine.
TEST(GateRunner, RealChildrenPassRefuseAndFailToStart) {
  const ScratchDir dir;
  dir.write("tools/exit3", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir.path() / "tools/exit3", fs::perms::owner_all);
  const GatesFile file = parse_gates_file(
      "ok land required true\n"
      "three land required tools/exit3\n"
      "nowhere land required varn-no-such-gate-program\n");
  const OsSpawner spawner;
  const auto rows = run_phase_rows(file, GatePhase::kLand, spawner, dir.path(), false, {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(summaries(*rows),
            (std::vector<std::string>{"ok passed", "three refused 3",
                                      "nowhere unstartable: No such file or directory"}));
}

// A phase's result as text: its note, "-" for none, or "error <code>: <message>".
std::string result_text(const GatePhaseResult& result) {
  // Errors are marked by a leading "error", and "-" stands for a quiet success, so one string
  // comparison covers all outcomes.
  if (!result) {
    return "error " + std::string(result.error().code) + ": " + result.error().message;
  }
  return result->value_or("-");
}

// run_gate_phase as `new` and `push` call it.
struct PhaseRun {
  // Each value has its own scratch directory and spawner, so a gates file written by one run
  // cannot reach another fixture.
  ScratchDir dir;
  RecordingSpawner spawner;
  // Counts calls of the subject provider, to check both that it is asked at most once and that it
  // is not asked without need.
  int asked = 0;
  std::expected<GateSubject, CliError> answer = GateSubject{"msg", {"a"}};

  GatePhaseResult run(std::string_view text, GatePhase phase, bool skip) {
    // An empty text writes no file at all, which is how a test gets the missing-file case.
    if (!text.empty()) dir.write("gates", text);
    // The lambda holds `this`, so it is good only while the fixture lives; the phase call uses it
    // before returning.
    return run_gate_phase(spawner, dir.path() / "gates", dir.path(), phase, skip, [this] {
      ++asked;
      return answer;
    });
  }
};

TEST(GatePhase, NoFileOrNoGateOfThePhaseGoesOnQuietly) {
  PhaseRun none;
  EXPECT_EQ(result_text(none.run("", GatePhase::kFinalize, false)), "-");
  PhaseRun comments;
  EXPECT_EQ(result_text(comments.run("# nothing yet\n", GatePhase::kFinalize, false)), "-");
  PhaseRun other;
  EXPECT_EQ(result_text(other.run("a push required check\n", GatePhase::kFinalize, false)), "-");
  // No placeholder in the phase means no question. Even the push gate in the last case, run as
  // finalize, must leave the provider alone.
  EXPECT_EQ(none.asked + comments.asked + other.asked, 0);
  EXPECT_TRUE(other.spawner.seen.empty());
}

// Fixes the order of steps: ask for the subject, then refuse bad lines, then skip or run gates.
TEST(GatePhase, TheSubjectIsAskedOnceBeforeTheBadLinesAndEvenForASkippedGate) {
  PhaseRun failing;
  failing.answer = std::unexpected(cli_error("cannot compare", "error"));
  // Two things are wrong here, the provider's error and the bad second line. The provider's error
  // must win, although the phase's only gate would be skipped.
  const auto refused =
      failing.run("m finalize honored check {message}\nbroken\n", GatePhase::kFinalize, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cannot compare");
  EXPECT_EQ(failing.asked, 1);

  PhaseRun malformed;
  // The same text with a working provider gets past the question and is then refused for `broken`,
  // before anything is spawned.
  const auto bad =
      malformed.run("m finalize honored check {message}\nbroken\n", GatePhase::kFinalize, false);
  EXPECT_EQ(bad.error().code, "gate_malformed");
  EXPECT_EQ(malformed.asked, 1);
  EXPECT_TRUE(malformed.spawner.seen.empty());

  PhaseRun skipped;
  const auto note =
      skipped.run("m finalize honored check {message} {paths}\n", GatePhase::kFinalize, true);
  // The gate is skipped and its placeholders are never filled in, yet the subject was asked for
  // once.
  EXPECT_EQ(result_text(note), "break-glass: --skip-gates skipped m");
  EXPECT_EQ(skipped.asked, 1);
}

// `tests` refuses first and `after` still runs, so one attempt reports on the whole phase. The
// call as a whole then fails.
TEST(GatePhase, ARefusalStopsTheVerbAfterEveryGateRan) {
  PhaseRun run;
  run.spawner.answers["make"] = ProcessStatus{3, false};
  const auto refused =
      run.run("tests finalize honored make test\nafter finalize required check {paths}\n",
              GatePhase::kFinalize, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "gate_refused");
  EXPECT_NE(refused.error().message.find("  gate 'tests' exited 3: make test\n"),
            std::string::npos);
  ASSERT_EQ(run.spawner.seen.size(), 2u);
  // The provider's path "a" arrives as the argument for `{paths}`, which shows that the answer
  // travels from the provider to the child.
  EXPECT_EQ(run.spawner.seen[1].args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace varn::work
