#pragma once
// The policy/ folder: gates and their paths, allowances, job kinds, the signing hazard and the
// spawn seam that starts every child process. It includes tree/, text/ and base/.
//
// Gates: the guards a checkout declares in its local, untracked `.varn/gates`, one per line
// (name, phase, break-glass posture, command). A gate clears its commitment by exiting 0 and
// refuses it otherwise. This holds the file's grammar, the runner of one phase (which `new` and
// `push` call, and `varn gates` uses to run and list rows), the `{message}` and `{paths}`
// placeholders, the refusal and the break-glass note. Gates start children only through the
// spawn seam, each sharing the program's terminal.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/spawn.hpp"

namespace varn::core {
struct StoreLayout;
}

namespace varn::work {

enum class GatePhase : std::uint8_t { kFinalize = 0, kPush = 1, kLand = 2 };
enum class GatePosture : std::uint8_t { kHonored = 0, kRequired = 1 };

std::string_view gate_phase_name(GatePhase phase);
// Exactly "finalize", "push" or "land".
std::optional<GatePhase> parse_gate_phase(std::string_view word);
std::string_view gate_posture_name(GatePosture posture);

// "`finalize`, `push` or `land`".
std::string phase_choices_text();
// "finalize|push|land".
std::string phase_names_bar();

// One word of a declared command after its program. A word is a placeholder only when it is
// exactly "{message}" or "{paths}"; --file={message} is a literal.
struct CommandArg {
  enum class Kind : std::uint8_t { kLiteral, kMessage, kPaths };
  Kind kind = Kind::kLiteral;
  std::string word;  // the literal; empty for a placeholder
  bool operator==(const CommandArg&) const = default;
};

// A declared line holding a control character (C0 but TAB, DEL, C1), as a refusal shows it: each
// such character as escapes of its bytes, so the line the operator reads is the line the file
// holds. The line is valid UTF-8.
std::string shown_declared_line(std::string_view line);

// The tokenizing rule `.varn/gates` and `.varnpipeline` share.
CommandArg parse_command_arg(std::string_view word);

struct Gate {
  std::string name;
  std::string program;  // always literal, even when it reads "{paths}"
  std::vector<CommandArg> args;
  std::uint64_t line = 0;
  GatePosture posture = GatePosture::kHonored;
  GatePhase phase = GatePhase::kFinalize;
};

struct GateLineError {
  std::string text;  // the line, trimmed
  std::string message;
  std::uint64_t line = 0;
};

struct GatesFile {
  std::vector<Gate> gates;            // file order
  std::vector<GateLineError> errors;  // line order
};

// What the placeholders stand for: the message about to be signed, and the touched paths,
// sorted, each once.
struct GateSubject {
  std::optional<std::string> message;
  std::vector<std::string> paths;
};

struct GateOutcome {
  enum class Kind : std::uint8_t { kPassed, kRefused, kSkipped, kUnstartable, kNotRun };
  Kind kind = Kind::kNotRun;
  std::optional<std::int32_t> code;  // refused: the exit code; absent when the child was killed
  std::string text;                  // unstartable: why
};

struct GateRow {
  std::string name;
  std::string command;  // gate_command_text
  GateOutcome outcome;
  GatePosture posture = GatePosture::kHonored;
  GatePhase phase = GatePhase::kFinalize;
};

// `.varn/gates`: the store's `config` file with its name replaced by `gates`.
std::filesystem::path gates_file_path(const core::StoreLayout& layout);

// Parses the file's bytes. Never fails: every bad line becomes a GateLineError and parsing goes
// on with the next one.
GatesFile parse_gates_file(std::string_view text);

// A declared file's bytes (`.varn/gates`, `.varnpipeline`); none when nothing at all is at the
// path. A link to nothing is a declared file that cannot be read, and so is anything but a regular
// file: the error then is the system's.
std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_declared_file(
    const std::filesystem::path& path);

// The gates the file declares. A missing file declares none. A file that exists but cannot be
// read is refused (code gate_malformed): guards that silently vanished would let every
// commitment through.
std::expected<GatesFile, CliError> load_gates(const std::filesystem::path& path);

// None when there is no bad line; else the gate_malformed refusal listing every one.
std::optional<CliError> gates_malformed_error(std::span<const GateLineError> errors);

// Whether some argument is `{message}` or `{paths}`.
bool args_use_placeholders(std::span<const CommandArg> args);
// Whether some gate of the phase passes `{message}` or `{paths}`.
bool phase_uses_placeholders(const GatesFile& file, GatePhase phase);

// The program, then each argument, joined by single spaces; placeholders as written.
std::string command_text(std::string_view program, std::span<const CommandArg> args);
std::string gate_command_text(const Gate& gate);

// The file holding a gate's `{message}`; removed (failures ignored) when the value goes.
class GateMessageFile {
 public:
  explicit GateMessageFile(std::filesystem::path path) : path_(std::move(path)) {}
  GateMessageFile(GateMessageFile&& other) noexcept;
  GateMessageFile& operator=(GateMessageFile&&) = delete;
  GateMessageFile(const GateMessageFile&) = delete;
  ~GateMessageFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates "varn-gate-message-{pid}-{n}.txt" in `dir` afresh, owner-only, never through a link,
// taking the counter's next value while the name is already taken; it holds the message and a
// final line feed. The error is the whole refusal text.
std::expected<GateMessageFile, std::string> write_gate_message_file(
    const std::filesystem::path& dir, std::string_view message,
    std::atomic<std::uint64_t>& counter);

// A gate's command, ready for the spawner, with the message file it wrote (if any).
struct GateCommand {
  ProcessSpec spec;
  std::optional<GateMessageFile> message_file;
};

// Expands the placeholders against the subject; the error says why the command could not be
// built. Message files go in the system's temporary directory.
std::expected<GateCommand, std::string> build_gate_command(std::string_view program,
                                                           std::span<const CommandArg> args,
                                                           const std::filesystem::path& dir,
                                                           const GateSubject& subject);

// Every gate of the phase, in file order, run one after another in `dir`; `skip_honored` skips
// the gates declared `honored`. Refused for a file with bad lines, before anything runs.
std::expected<std::vector<GateRow>, CliError> run_phase_rows(const GatesFile& file, GatePhase phase,
                                                             const Spawner& spawner,
                                                             const std::filesystem::path& dir,
                                                             bool skip_honored,
                                                             const GateSubject& subject);

// The rows of the phase's gates (every gate when none), each not run. Spawns nothing.
std::expected<std::vector<GateRow>, CliError> list_gate_rows(const GatesFile& file,
                                                             std::optional<GatePhase> phase);

// None when no row refused or could not start; else the gate_refused refusal.
std::optional<CliError> gate_refusal_error(std::span<const GateRow> rows, GatePhase phase);
// "break-glass: --skip-gates skipped a, b"; none when nothing was skipped.
std::optional<std::string> break_glass_note(std::span<const GateRow> rows);

// Asked once, before any gate runs, when a gate of the phase uses a placeholder.
using GateSubjectProvider = std::function<std::expected<GateSubject, CliError>()>;

// Success carries the break-glass note, if gates were skipped.
using GatePhaseResult = std::expected<std::optional<std::string>, CliError>;

// The phase as `new` (finalize) and `push` (push) run it: the file at `gates_file`, the gates
// run in `dir` (the working-tree root).
GatePhaseResult run_gate_phase(const Spawner& spawner, const std::filesystem::path& gates_file,
                               const std::filesystem::path& dir, GatePhase phase, bool skip_honored,
                               const GateSubjectProvider& subject);

}  // namespace varn::work
