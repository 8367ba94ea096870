/*
 * Reads the declared gates, runs those of one phase and turns their outcomes into a refusal or a
 * note. The text is parsed line by line into gates and line errors, and one bad line stops the
 * whole run before a gate starts. Each gate's words are then expanded into a child process, with
 * the change's paths as arguments and its message in a temporary file that lives as long as the
 * command. Failures to start are recorded as outcomes beside refusals, so one error can name every
 * gate that stood in the way.
 */
#include "varn-work/policy/gates.hpp"

#include "varn-work/base/std_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/policy/gate_paths.hpp"
#include "varn-work/policy/interrupt_guard.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Indexed by code.
constexpr std::array<std::string_view, 3> kPhaseNames = {"finalize", "push", "land"};
// The position is the enumerator's value in both directions: parsing casts the index to the
// posture and naming casts it back. Reordering either side alone would change what a declared word
// means.
constexpr std::array<std::string_view, 2> kPostureNames = {"honored", "required"};
// The command whose commitment each phase guards, as a refusal names it.
constexpr std::array<std::string_view, 3> kPhaseVerbs = {"varn new", "varn push",
                                                         "varn-first land"};

constexpr std::string_view kMessageWord = "{message}";
constexpr std::string_view kPathsWord = "{paths}";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Files made in one process never share a name.
std::atomic<std::uint64_t> message_file_counter{0};

// A name that is taken makes the writer move on to the next; this many in a row is no accident.
constexpr int kMessageFileAttempts = 1000;

std::optional<GatePosture> parse_posture(std::string_view word) {
  for (std::size_t i = 0; i < kPostureNames.size(); ++i) {
    if (kPostureNames[i] == word) return static_cast<GatePosture>(i);
  }
  return std::nullopt;
}

// Anything but a literal counts, so a new kind of argument would be treated as a placeholder
// without a change here.
bool is_placeholder(const CommandArg& arg) {
  return arg.kind != CommandArg::Kind::kLiteral;
}

// The first problem of one gate line, or the gate it declares.
std::expected<Gate, std::string> parse_gate_line(std::span<const std::string_view> words,
                                                 const std::set<std::string, std::less<>>& names) {
  // Four words are the least that name a program; whatever follows becomes its arguments. "lint
  // finalize honored make check" declares the gate "lint" with program "make" and the one argument
  // "check".
  if (words.size() < 4)
    return std::unexpected("a gate is a name, a phase, a break-glass posture and a command");
  const std::string_view phase_word = words[1];
  const auto phase = parse_gate_phase(phase_word);
  if (!phase) {
    // The two git names with a counterpart here get a direct answer; other words fall through to
    // the list of phases.
    if (phase_word == "pre-commit" || phase_word == "pre-push") {
      return std::unexpected(fmt::format("`{}` is git's name for this moment; here it is `{}`",
                                         phase_word,
                                         phase_word == "pre-commit" ? "finalize" : "push"));
    }
    return std::unexpected(fmt::format(
        "the phase must be {}; `{}` is not one — and if it is a git hook name, that hook has no "
        "moment here: varn has no index, no checkout, no rebase and no merge commit, so nothing "
        "stands where it would run (ADR 0076, #2101)",
        phase_choices_text(), phase_word));
  }
  const auto posture = parse_posture(words[2]);
  if (!posture) return std::unexpected("the break-glass posture must be `honored` or `required`");
  // Holds the names of accepted gates only, so a line refused for another reason does not reserve
  // its name.
  if (names.contains(words[0])) {
    return std::unexpected("that name is already declared, and a refusal names one gate");
  }
  // The line number stays 0 here because this function sees only the words; the caller, which
  // counts the lines, fills it in.
  Gate gate{.name = std::string(words[0]),
            .program = std::string(words[3]),
            .args = {},
            .line = 0,
            .posture = *posture,
            .phase = *phase};
  for (const std::string_view word : words.subspan(4)) gate.args.push_back(parse_command_arg(word));
  if (gate.phase == GatePhase::kPush && args_use_placeholders(gate.args)) {
    return std::unexpected(fmt::format(
        "`{}` and `{}` name the one change a phase signs, and a `{}` commits every unpushed "
        "change at once — it has no single message or path set to hand over",
        kMessageWord, kPathsWord, gate_phase_name(GatePhase::kPush)));
  }
  return gate;
}

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The skip is decided first, so a skipped gate neither starts a process nor writes the message to
// disk. Every failure comes back as an outcome and not as an error, which lets the caller go on to
// the next gate.
GateOutcome run_one_gate(const Gate& gate, const Spawner& spawner, const std::filesystem::path& dir,
                         bool skip_honored, const GateSubject& subject) {
  if (skip_honored && gate.posture == GatePosture::kHonored) {
    return {.kind = GateOutcome::Kind::kSkipped, .code = {}, .text = {}};
  }
  // The message about to be signed stands in the shared temporary directory while the gate runs:
  // a stop meanwhile waits for the gate, and the program ends by it only once the file is gone.
  std::optional<InterruptGuard> interrupts;
  if (std::ranges::any_of(gate.args, [](const CommandArg& arg) {
        return arg.kind == CommandArg::Kind::kMessage;
      })) {
    interrupts.emplace();
  }
  // Declared after the interrupt guard on purpose: locals are destroyed in reverse order, so the
  // message file is unlinked while the guard still holds. The guard must also stand before this
  // call, because the file is written in it.
  auto command = build_gate_command(gate.program, gate.args, dir, subject);
  if (!command) {
    return {
        .kind = GateOutcome::Kind::kUnstartable, .code = {}, .text = std::move(command.error())};
  }
  // The command, and with it any message file, is dropped when this returns.
  auto status = spawner.run_inherited(command->spec);
  if (!status) {
    return {.kind = GateOutcome::Kind::kUnstartable, .code = {}, .text = std::move(status.error())};
  }
  if (status->success) return {.kind = GateOutcome::Kind::kPassed, .code = {}, .text = {}};
  // The code may be empty, which the refusal reports as killed and not as an exit.
  return {.kind = GateOutcome::Kind::kRefused, .code = status->code, .text = {}};
}

GateRow gate_row(const Gate& gate, GateOutcome outcome) {
  return {.name = gate.name,
          .command = gate_command_text(gate),
          .outcome = std::move(outcome),
          .posture = gate.posture,
          .phase = gate.phase};
}

}  // namespace

std::string_view gate_phase_name(GatePhase phase) {
  // The cast is unchecked: a phase added without a name here would read past the array. The verbs
  // table needs an entry as well.
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<GatePhase> parse_gate_phase(std::string_view word) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == word) return static_cast<GatePhase>(i);
  }
  return std::nullopt;
}

std::string_view gate_posture_name(GatePosture posture) {
  return kPostureNames[static_cast<std::size_t>(posture)];
}

std::string phase_choices_text() {
  return choices_text(kPhaseNames);
}

std::string phase_names_bar() {
  return names_bar(kPhaseNames);
}

// Only a whole word is a placeholder: "{paths}" expands, while "--files={paths}" stays literal and
// reaches the program as written.
CommandArg parse_command_arg(std::string_view word) {
  if (word == kMessageWord) return {.kind = CommandArg::Kind::kMessage, .word = {}};
  if (word == kPathsWord) return {.kind = CommandArg::Kind::kPaths, .word = {}};
  return {.kind = CommandArg::Kind::kLiteral, .word = std::string(word)};
}

std::filesystem::path gates_file_path(const core::StoreLayout& layout) {
  return core::config_path(layout).replace_filename("gates");
}

// Works scalar by scalar, so a control character of several bytes is escaped whole: U+009B shows
// as "\xc2\x9b", and ESC as "\x1b". Other text is copied unchanged and stays readable.
std::string shown_declared_line(std::string_view line) {
  std::string shown;
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Scalar scalar = decode_utf8_at(line, i);
    const std::string_view bytes = line.substr(i, scalar.length);
    if (needs_caging(bytes)) {
      for (const char c : bytes) shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      shown.append(bytes);
    }
    i += scalar.length;
  }
  return shown;
}

// Never stops at a bad line: each one adds an error and the reading goes on, so the operator sees
// all of them at once. Whoever runs or lists the gates must look at the errors first.
GatesFile parse_gates_file(std::string_view text) {
  GatesFile file;
  // The names of the gates accepted so far: a file may declare very many.
  std::set<std::string, std::less<>> names;
  // Left in place, the mark would stick to the first word, and a "#" on the first line would no
  // longer begin the line.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t pos = 0;
  std::uint64_t number = 0;
  while (pos < text.size()) {
    const std::string_view raw = codec::next_line(text, pos);
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    // A comment may hold any bytes; a declaration must be text, or the line it names is not the
    // line the operator reads.
    const std::string decoded =
        lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    const std::string_view line = codec::trim_white_space(decoded);
    if (line.empty() || line.starts_with('#')) continue;
    // Asks the raw bytes, because the decoded copy is valid whatever the file held. The error
    // still quotes the decoded line, which can be printed.
    if (!codec::is_valid_utf8(raw)) {
      file.errors.push_back({.text = std::string(line),
                             .message = "a gate line is UTF-8 text, and this one is not",
                             .line = number});
      continue;
    }
    // A NUL cannot reach a child's argument intact, and other control characters (C1 ones among
    // them: U+009B acts as ESC [ on some terminals) would be shown to the operator as something
    // they are not.
    if (needs_caging(line)) {
      file.errors.push_back({.text = shown_declared_line(line),
                             .message = "a gate line holds a control character",
                             .line = number});
      continue;
    }
    const std::vector<std::string_view> words = codec::split_white_space(line);
    auto gate = parse_gate_line(words, names);
    if (!gate) {
      file.errors.push_back(
          {.text = std::string(line), .message = std::move(gate.error()), .line = number});
      continue;
    }
    gate->line = number;
    // Recorded only once the line is accepted. The gate owns copies of its words, since the
    // decoded line they came from ends with this pass.
    names.insert(gate->name);
    file.gates.push_back(std::move(*gate));
  }
  return file;
}

// Three outcomes: the bytes, nothing when no such file exists, or the error. Keeping the last two
// apart matters, because a guard that is declared but unreadable must stop the work and not pass
// for no guard.
std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_declared_file(
    const std::filesystem::path& path) {
  auto bytes = core::read_file_once(path);
  if (bytes) return std::move(*bytes);
  // Only a file that is not there at all declares nothing; a link to nothing is a declared file
  // that cannot be read.
  struct stat link {};
  if (bytes.error() == std::errc::no_such_file_or_directory && ::lstat(path.c_str(), &link) != 0) {
    return std::nullopt;
  }
  return std::unexpected(bytes.error());
}

// Fails only when the file cannot be read. Lines that do not parse travel inside the result, and a
// missing file gives an empty one, so success does not yet mean that the gates may run.
std::expected<GatesFile, CliError> load_gates(const std::filesystem::path& path) {
  auto bytes = read_declared_file(path);
  if (!bytes) {
    return std::unexpected(cli_error(
        fmt::format("`.varn/gates` could not be read ({}), so no gate ran\n  a declared guard "
                    "that cannot be read is not a guard — fix the file or delete it",
                    bytes.error().message()),
        "gate_malformed"));
  }
  if (!*bytes) return GatesFile{};
  return parse_gates_file(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

std::optional<CliError> gates_malformed_error(std::span<const GateLineError> errors) {
  if (errors.empty()) return std::nullopt;
  // All bad lines go into one error, so the file can be put right in one go.
  std::string message = "`.varn/gates` holds a line that is not a gate, so no gate ran:\n";
  for (const GateLineError& error : errors) {
    message += fmt::format("  line {}: {} — {}\n", error.line, error.message, error.text);
  }
  message += "  a declared guard that cannot be read is not a guard — fix the line or delete it";
  return cli_error(std::move(message), "gate_malformed");
}

bool args_use_placeholders(std::span<const CommandArg> args) {
  return std::any_of(args.begin(), args.end(), is_placeholder);
}

// Looks at one phase only: a placeholder in a "land" gate does not make "finalize" ask for a
// message or paths.
bool phase_uses_placeholders(const GatesFile& file, GatePhase phase) {
  return std::any_of(file.gates.begin(), file.gates.end(), [phase](const Gate& gate) {
    return gate.phase == phase && args_use_placeholders(gate.args);
  });
}

// Text for reports only: words are joined by single spaces without quoting, so it cannot be split
// back reliably. Placeholders appear by name, which keeps the message itself out of the report.
std::string command_text(std::string_view program, std::span<const CommandArg> args) {
  std::string text(program);
  for (const CommandArg& arg : args) {
    text += ' ';
    switch (arg.kind) {
      case CommandArg::Kind::kLiteral:
        text += arg.word;
        break;
      case CommandArg::Kind::kMessage:
        text += kMessageWord;
        break;
      case CommandArg::Kind::kPaths:
        text += kPathsWord;
        break;
    }
  }
  return text;
}

std::string gate_command_text(const Gate& gate) {
  return command_text(gate.program, gate.args);
}

// The source must end up with an empty path, since its destructor would otherwise unlink the file
// the new owner still needs. A plain move of a path does not promise to leave it empty, so the
// exchange does it.
GateMessageFile::GateMessageFile(GateMessageFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

GateMessageFile::~GateMessageFile() {
  if (path_.empty()) return;
  // The message is already signed or refused by now; a file left behind only costs space.
  (void)::unlink(path_.c_str());
}

namespace {

// The gate runs in the working tree's root, so a relative temporary directory would name
// another place there: the path handed over is absolute. A directory that does not exist is not
// looked into here; writing the file there fails and names the path.
std::filesystem::path system_temp_dir() {
  std::filesystem::path dir = "/tmp";
  // The first variable that is set and not empty wins. With TMPDIR empty and TMP "/var/tmp" the
  // answer is "/var/tmp"; with none of them usable it stays "/tmp".
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      dir = value;
      break;
    }
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute;
}

}  // namespace

std::expected<GateMessageFile, std::string> write_gate_message_file(
    const std::filesystem::path& dir, std::string_view message,
    std::atomic<std::uint64_t>& counter) {
  std::string content(message);
  // The file always ends in a newline: "fix" is written as "fix\n", "fix\n" stays as it is, and an
  // empty message becomes a single newline.
  if (content.empty() || content.back() != '\n') content.push_back('\n');
  const auto failure = [](const std::filesystem::path& path, int error) {
    return std::unexpected(fmt::format("could not write the `{}` file {}: {}", kMessageWord,
                                       path.string(), os_error_text(error)));
  };
  // The directory is shared and the name predictable: the file is always made here, afresh,
  // never opened through a link someone else planted.
  for (int attempt = 1;; ++attempt) {
    // The counter moves on with every attempt, so a retry tries a new name and not the taken one
    // again. The process id keeps two processes that share the directory apart.
    const std::filesystem::path path =
        dir / fmt::format("varn-gate-message-{}-{}.txt", ::getpid(), counter.fetch_add(1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      // Only a taken name is worth another try; a missing directory or a denied permission would
      // fail the same way each time. The thousandth taken name in a row is reported as the error.
      if (error == EEXIST && attempt < kMessageFileAttempts) continue;
      return failure(path, error);
    }
    // Ownership starts only after the open has succeeded, so a name that belongs to someone else
    // is never unlinked. From here on each early return removes the file, even one written in
    // part.
    GateMessageFile file(path);
    const auto written = core::write_all(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // Closed before the write's result is looked at, so a failed write does not leak the
    // descriptor. The error number is saved at once, before another call can change it, and a
    // failed close counts as a failed write.
    const int closed = ::close(fd);
    const int close_error = errno;
    if (!written) return failure(path, written.error().value());
    if (closed != 0) return failure(path, close_error);
    return file;
  }
}

std::expected<GateCommand, std::string> build_gate_command(std::string_view program,
                                                           std::span<const CommandArg> args,
                                                           const std::filesystem::path& dir,
                                                           const GateSubject& subject) {
  GateCommand command{.spec = ProcessSpec(std::string(program)).current_dir(dir),
                      .message_file = std::nullopt};
  for (const CommandArg& arg : args) {
    switch (arg.kind) {
      case CommandArg::Kind::kLiteral:
        command.spec.arg(arg.word);
        break;
      case CommandArg::Kind::kPaths:
        // One placeholder becomes as many arguments as there are paths, and none at all when the
        // change touches nothing.
        for (const std::string& path : subject.paths) command.spec.arg(gate_path_argument(path));
        break;
      case CommandArg::Kind::kMessage:
        if (!subject.message) {
          return std::unexpected(
              fmt::format("`{}` names the message about to be signed, and the working change "
                          "has none — `varn describe -m <subject>` first",
                          kMessageWord));
        }
        // Several message placeholders in one command share a single file, so each of them hands
        // over the same path.
        if (!command.message_file) {
          auto file =
              write_gate_message_file(system_temp_dir(), *subject.message, message_file_counter);
          if (!file) return std::unexpected(std::move(file.error()));
          command.message_file.emplace(std::move(*file));
        }
        command.spec.arg(command.message_file->path().string());
        break;
    }
  }
  // The result owns the message file, so the caller must keep it until the child has ended;
  // dropping it earlier takes the file away from the running gate.
  return command;
}

std::expected<std::vector<GateRow>, CliError> run_phase_rows(const GatesFile& file, GatePhase phase,
                                                             const Spawner& spawner,
                                                             const std::filesystem::path& dir,
                                                             bool skip_honored,
                                                             const GateSubject& subject) {
  // A bad line in any phase stops this one too: its phase may be the very word that could not be
  // read.
  if (auto malformed = gates_malformed_error(file.errors)) return std::unexpected(*malformed);
  std::vector<GateRow> rows;
  // Gates run one after another in file order, and a refusal does not end the loop, so the
  // operator learns of every failing gate in one run.
  for (const Gate& gate : file.gates) {
    if (gate.phase != phase) continue;
    rows.push_back(gate_row(gate, run_one_gate(gate, spawner, dir, skip_honored, subject)));
  }
  return rows;
}

std::expected<std::vector<GateRow>, CliError> list_gate_rows(const GatesFile& file,
                                                             std::optional<GatePhase> phase) {
  if (auto malformed = gates_malformed_error(file.errors)) return std::unexpected(*malformed);
  std::vector<GateRow> rows;
  for (const Gate& gate : file.gates) {
    if (phase && gate.phase != *phase) continue;
    // Nothing is run for a listing; the row carries a default outcome. Without a phase, the gates
    // of all phases are listed.
    rows.push_back(gate_row(gate, GateOutcome{}));
  }
  return rows;
}

// Passed and skipped gates add no line, and without lines there is no error. A gate that could not
// start refuses just as one that exited with failure does.
std::optional<CliError> gate_refusal_error(std::span<const GateRow> rows, GatePhase phase) {
  std::string lines;
  bool honored = false;
  for (const GateRow& row : rows) {
    switch (row.outcome.kind) {
      case GateOutcome::Kind::kRefused:
        lines += row.outcome.code
                     ? fmt::format("  gate '{}' exited {}: {}\n", row.name, *row.outcome.code,
                                   row.command)
                     : fmt::format("  gate '{}' was killed: {}\n", row.name, row.command);
        break;
      case GateOutcome::Kind::kUnstartable:
        lines += fmt::format("  gate '{}' never started ({}): {}\n", row.name, row.outcome.text,
                             row.command);
        break;
      default:
        // Goes on to the next row, past the posture check below, so a gate that passed cannot
        // bring up the hint about skipping.
        continue;
    }
    honored = honored || row.posture == GatePosture::kHonored;
  }
  if (lines.empty()) return std::nullopt;
  std::string message =
      fmt::format("{} refused by a declared gate:\n", kPhaseVerbs[static_cast<std::size_t>(phase)]);
  message += lines;
  message += fmt::format("  `varn gates --run --phase {} --json` reports every gate as data",
                         gate_phase_name(phase));
  // Offered only when a failing gate would yield to it. If just "required" gates failed, the flag
  // would change nothing.
  if (honored) message += "; `--skip-gates` overrides the ones declared `honored`";
  return cli_error(std::move(message), "gate_refused");
}

std::optional<std::string> break_glass_note(std::span<const GateRow> rows) {
  std::string names;
  for (const GateRow& row : rows) {
    if (row.outcome.kind != GateOutcome::Kind::kSkipped) continue;
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  if (names.empty()) return std::nullopt;
  // Names the skipped gates in row order, so skipping "lint" and "test" ends in "lint, test".
  return "break-glass: --skip-gates skipped " + names;
}

// The order is load, ask for the subject, run, then judge. An empty success means there is nothing
// to tell; a success with text is the note about skipped gates, which the caller gets only when no
// gate refused.
GatePhaseResult run_gate_phase(const Spawner& spawner, const std::filesystem::path& gates_file,
                               const std::filesystem::path& dir, GatePhase phase, bool skip_honored,
                               const GateSubjectProvider& subject) {
  auto file = load_gates(gates_file);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file with errors but no gates must go on, so that its bad lines are reported below and not
  // taken for an empty file.
  if (file->gates.empty() && file->errors.empty()) return std::nullopt;
  // Asked before the bad-line check and whether or not the gate will be skipped, so its refusal
  // is the one reported.
  GateSubject given;
  // The subject is asked for only when a gate of this phase uses it, so other phases cannot fail
  // for want of a message. Otherwise the empty subject is passed on and never read.
  if (phase_uses_placeholders(*file, phase)) {
    auto provided = subject();
    if (!provided) return std::unexpected(std::move(provided.error()));
    given = std::move(*provided);
  }
  auto rows = run_phase_rows(*file, phase, spawner, dir, skip_honored, given);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto refused = gate_refusal_error(*rows, phase)) return std::unexpected(*refused);
  return break_glass_note(*rows);
}

}  // namespace varn::work
