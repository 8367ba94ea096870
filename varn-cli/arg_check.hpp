#pragma once
// Flag and positional checks: pure functions of a spec and the verb's words. A flag the verb
// does not declare is refused, never ignored, and surplus positionals are refused before the
// handler runs. Every failure is a message; callers attach the code.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/commands.hpp"

namespace varn::cli {

// At least two bytes and a leading "-"; "-" alone and the empty word are positional.
bool looks_like_flag(std::string_view word);

// In split mode "--" ends the flags: the ArgSpec has no trailing kind of its own and a group adds
// trailing words.
bool split_mode(const ArgSpec& spec);

// The words of the ArgSpec's verb less one: 1 for a leaf, whose first positional is its
// sub-command word; 0 for a row.
std::size_t verb_offset(const ArgSpec& spec);

enum class HelpRequest { kNo, kYes };

// Walks the words: "-h"/"--help" (not as a flag's value) is a help request; an undeclared flag
// fails with the unknown-flag message.
std::expected<HelpRequest, std::string> scan_flags(const ArgSpec& spec,
                                                   std::span<const std::string> words);

std::expected<void, std::string> check_positionals(const ArgSpec& spec,
                                                   std::span<const std::string> words);

// scan_flags, a help word refused with the bare help hint, then check_positionals.
std::expected<void, std::string> check_flags_and_positionals(const ArgSpec& spec,
                                                             std::span<const std::string> words);

// The check a sub-command verb runs on its leaf; a flag that belongs to a sibling leaf is named
// with its owner.
std::expected<void, std::string> parse_leaf(const ArgSpec& leaf, std::span<const ArgSpec> siblings,
                                            std::span<const std::string> words);

// The first flag-shaped word the ArgSpec does not declare ("-h" and "--help" included).
std::optional<std::string> first_unknown_flag(const ArgSpec& spec,
                                              std::span<const std::string> words);

struct SplitWords {
  std::vector<std::string> declared;
  std::vector<std::string> trailing;
};
SplitWords split_words(const ArgSpec& spec, std::span<const std::string> words);

// Every flag the ArgSpec accepts (its own and its groups'), sorted by byte order, no duplicates.
std::vector<std::string_view> spec_accepted_flags(const ArgSpec& spec);

// Whether the flag appears as a flag word (not as another flag's value, not after "--" in split
// mode). The flag need not be declared.
bool spec_has_flag(const ArgSpec& spec, std::span<const std::string> words, std::string_view flag);

std::string unknown_flag_message(const ArgSpec& spec, std::string_view flag,
                                 const ArgSpec* owner = nullptr);

// "run `varn --help` for usage"
std::string help_hint(const ArgSpec& spec);

}  // namespace varn::cli
