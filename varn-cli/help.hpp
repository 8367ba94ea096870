#pragma once
// Help explains rather than runs: the general help around the one usage text, a verb's block cut
// out of that text with the flags its row or leaf accepts, the refusal of a word that names no
// verb (with a "did you mean"), and the version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"

namespace varn::cli {

std::optional<std::string_view> usage_line_synopsis(std::string_view line);
std::optional<std::string_view> usage_line_verb(std::string_view line);

std::string general_help_text(std::string_view usage_text);
// The help block of a verb, or none when the usage text has no line for it (the caller then
// shows the general help). `spec` is the verb's row, or null for `bisect`.
std::optional<std::string> verb_help_text(std::string_view usage_text, std::string_view verb,
                                          const ArgSpec* spec, std::span<const std::string> words);

// Both write to standard output and return the write's status with 0.
std::uint8_t print_general_help();
std::uint8_t print_verb_help(std::string_view verb, const ArgSpec* spec,
                             std::span<const std::string> words);

enum class UnknownWording { kDispatch, kHelp };
std::string unknown_command(UnknownWording wording, std::string_view word);

// The 87 verbs, "bisect" and "help", in byte order.
std::span<const std::string_view> all_verb_names();

// Optimal-string-alignment distance over Unicode scalar values.
std::size_t osa_distance(std::string_view a, std::string_view b);

class VersionOutcome : public Outcome {
 public:
  std::string render(OutputMode mode) const override;
};

}  // namespace varn::cli
