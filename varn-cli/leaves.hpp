#pragma once
// Sub-command leaf tables: a verb that takes a second word lists only the union of its
// sub-commands' flags in its row; each sub-command is a leaf with its own flags and positionals,
// whose verb is two words ("lane gc"). Handlers pick their leaf with these operations.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/commands.hpp"

namespace varn::cli {

struct SubcommandTable {
  std::string_view verb;
  std::span<const ArgSpec> leaves;
};

// The thirteen tables, in their fixed order (bisect first).
extern const std::span<const SubcommandTable> SUBCOMMAND_TABLES;

// The table of a verb, or null when the verb takes no sub-command.
const SubcommandTable* find_subcommand_table(std::string_view verb);

// The leaves of a verb; empty when it has none.
std::span<const ArgSpec> leaves_of(std::string_view verb);

// The sub-command word of a leaf: its verb with the row's verb and the blank removed.
std::string_view leaf_word(const ArgSpec& leaf);

// The leaf among `leaves` whose sub-command word equals `word`, or null.
const ArgSpec* find_leaf(std::span<const ArgSpec> leaves, std::string_view word);

// The leaf the first word names, else the row itself. Only the first word is looked at, so a
// flag in first place means the row.
const ArgSpec& resolve_sub(const ArgSpec& row, std::span<const std::string> words);

// The first word that does not look like a flag, skipping each flag that takes a value in any of
// the leaves together with its value.
std::optional<std::string> subcommand_word(std::span<const std::string> words,
                                           std::span<const ArgSpec> leaves);

}  // namespace varn::cli
