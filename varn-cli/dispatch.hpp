#pragma once
// The process entry: one process runs one verb. The dispatcher decides between help, version,
// `bisect` and the rows of COMMANDS, checks the words, rebases PATHs, runs the handler, and turns
// its Outcome or CliError into text on the two streams and an exit status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"

namespace varn::cli {

std::uint8_t cli_main(int argc, char** argv);

// Publishes the row's RepoNeed, logs the verb for telemetry and calls the row's handler.
VerbResult run_verb(const CommandSpec& row, std::vector<std::string> words);

// Prints the error once on standard error, as JSON when the words ask for it.
void report_error(const ArgSpec& spec, const CliError& error, std::span<const std::string> words);

// The note printed after a verb that loaded a shallow position.
std::optional<std::string> shallow_note();

}  // namespace varn::cli
