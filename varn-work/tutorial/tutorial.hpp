#pragma once
// The guided walkthrough: nine steps played by alice and bob in a throwaway sandbox, each
// explained, then run, skipped or the whole walk stopped at a prompt (or run unattended), ending
// in a summary once the sandbox is gone. This folder holds the sandbox (sandbox.hpp), the demo
// commands, the local relay and the interrupt cleanup (step_runner.hpp), and this script; it
// includes the services' base, tree, pipeline and policy folders and the relay of varn-net.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/tutorial/sandbox.hpp"

namespace varn::work {

// The run's record. Releasing it stops the local relay, if one runs, and removes the sandbox
// (one attempt, failure ignored): on every way out of the walkthrough.
struct TutorialState {
  std::filesystem::path root;  // empty: nothing to remove
  std::vector<int> done;
  std::vector<int> skipped;
  std::optional<std::string> relay_url;
  bool unattended = false;
  bool quit = false;

  TutorialState() = default;
  TutorialState(const TutorialState&) = delete;
  TutorialState& operator=(const TutorialState&) = delete;
  ~TutorialState();
};

// The walkthrough's terminal: what it prints, and one answer line (none at the end of input or
// when the read fails).
struct TutorialIo {
  TutorialPrint print;
  std::function<std::optional<std::string>()> read_line;
};
// Standard output and standard input.
TutorialIo console_tutorial_io();

// The longest answer the prompt takes; a longer line is any other answer.
inline constexpr std::size_t kMaxTutorialAnswer = 4096;
// One line of `in` without its line feed, none at the end of input. Memory stays bounded however
// long the line: past kMaxTutorialAnswer + 1 bytes the rest of it is read and dropped.
std::optional<std::string> read_answer_line(std::istream& in);

// Prints the step's header and explanation, settles whether it runs (prerequisites, then
// `--yes` or the prompt) and records the outcome; true when the caller is to perform its actions.
bool tutorial_step(TutorialState& state, const TutorialIo& io, int number,
                   std::span<const int> prerequisites, std::string_view title,
                   std::span<const std::string_view> lines);

// The closing summary for the run's record.
std::string tutorial_summary(const TutorialState& state);

// The whole walkthrough: sets the sandbox up, arms the interrupt cleanup, runs the nine steps and
// returns the summary once the sandbox is gone, or the first failure.
std::expected<std::string, CliError> tutorial_main(bool unattended, const TutorialIo& io);

}  // namespace varn::work
