#pragma once
// Handlers never parse the command line themselves: they read a VerbArgs, the verb's words after
// PATH rebasing with the ArgSpec they are read against, through these accessors. Every accessor
// walks the words with the flag scan's rules, so a handler and the dispatcher always agree on
// which word is a value, which a positional and which a trailing PATH.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::cli {

// The values of every occurrence of the flag, in order of appearance. A value flag typed as the
// last word has no value; `bare` records that, so a handler can refuse the dangling flag instead
// of silently acting as if it had not been given.
struct FlagValues {
  std::vector<std::string> values;
  bool bare = false;
};

// One flag's value, with three answers: not given, given with a value, given without one.
class FlagValue {
 public:
  enum class State { kAbsent, kValue, kMissingValue };

  static FlagValue absent() { return FlagValue(State::kAbsent, {}); }
  static FlagValue value(std::string v) { return FlagValue(State::kValue, std::move(v)); }
  static FlagValue missing_value() { return FlagValue(State::kMissingValue, {}); }

  State state() const { return state_; }
  bool is_absent() const { return state_ == State::kAbsent; }
  bool has_value() const { return state_ == State::kValue; }
  bool is_missing_value() const { return state_ == State::kMissingValue; }
  // The value when there is one; empty otherwise.
  std::optional<std::string> get() const {
    return has_value() ? std::optional<std::string>(value_) : std::nullopt;
  }

  friend bool operator==(const FlagValue&, const FlagValue&) = default;

 private:
  FlagValue(State state, std::string v) : state_(state), value_(std::move(v)) {}
  State state_;
  std::string value_;
};

// A verb's own wording for a value flag typed without its value.
struct MissingValueText {
  std::string_view flag;
  std::string_view message;
};

// "{flag} was given without a value", code bad_flag_value; or, when the verb has its own text for
// the dangling flag, that text with the code "error".
CliError missing_value_error(std::string_view flag,
                             std::optional<std::string_view> own_message = std::nullopt);

// --- accessors over a spec and words -------------------------------------------------------

FlagValues spec_flag_values(const ArgSpec& spec, std::span<const std::string> words,
                            std::string_view flag);
// The first value; missing-value when the flag was given but its only occurrence is bare, or
// when any occurrence is bare (a dangling flag is refused even after an earlier value).
FlagValue spec_flag_value(const ArgSpec& spec, std::span<const std::string> words,
                          std::string_view flag);
// The first value of "-m"; only when "-m" gives no value anywhere, the first of "--message".
FlagValue spec_message_value(const ArgSpec& spec, std::span<const std::string> words);
std::vector<std::string> spec_positionals(const ArgSpec& spec, std::span<const std::string> words);
std::vector<std::string> spec_declared_positionals(const ArgSpec& spec,
                                                   std::span<const std::string> words);
// The values of the group's own value flags, then (when the group adds trailing words) the
// trailing words; empty when the ArgSpec does not carry the group.
std::vector<std::string> spec_group_words(const ArgSpec& spec, const FlagGroup& group,
                                          std::span<const std::string> words);
// "--json" wins over "--porcelain"; both only as flag words.
OutputMode output_mode(const ArgSpec& spec, std::span<const std::string> words);
// The value flag typed as the last word with no value after it, if any.
std::optional<std::string> bare_value_flag(const ArgSpec& spec, std::span<const std::string> words);

// The relay's allow-list flags, as given; the relay parses each as a public key.
struct ServeAllowFlags {
  std::vector<std::string> allow;
  std::vector<std::string> allow_grant;
};

class VerbArgs {
 public:
  VerbArgs(std::vector<std::string> words, const ArgSpec& spec)
      : words_(std::move(words)), spec_(&spec) {}

  const std::vector<std::string>& words() const { return words_; }
  const ArgSpec& spec() const { return *spec_; }

  bool has_flag(std::string_view flag) const;
  FlagValue flag_value(std::string_view flag) const;
  FlagValues flag_values(std::string_view flag) const;
  FlagValue message_value() const;
  std::vector<std::string> positionals() const;
  std::vector<std::string> split_positionals() const;
  std::optional<std::string> first_positional() const;
  OutputMode args_output_mode() const;
  std::optional<std::string> subcommand_word(std::span<const ArgSpec> leaves) const;
  std::expected<VerbArgs, std::string> parse_leaf_args(const ArgSpec& leaf,
                                                       std::span<const ArgSpec> siblings) const;
  std::expected<VerbArgs, std::string> check_verb_args(const ArgSpec& spec) const;
  VerbArgs args_with_first_word(std::string word) const;

  // Handlers read values through these: a flag typed without its value is refused with the
  // verb's own text (code "error") when it has one, else with code bad_flag_value.
  std::expected<std::optional<std::string>, CliError> checked_flag_value(
      std::string_view flag, std::optional<std::string_view> own_message = std::nullopt) const;
  std::expected<std::vector<std::string>, CliError> checked_flag_values(
      std::string_view flag, std::optional<std::string_view> own_message = std::nullopt) const;
  std::expected<std::optional<std::string>, CliError> checked_message_value(
      std::optional<std::string_view> own_message = std::nullopt) const;
  // Refuses whichever value flag of the ArgSpec was typed last with no value, in one call at the
  // top of a handler; `own_texts` carries the verb's own wording for particular flags.
  std::expected<void, CliError> refuse_bare_value_flag(
      std::span<const MissingValueText> own_texts = {}) const;

  // The verb's consent lists, through parse_allowances.
  std::expected<Allowances, CliError> args_visibility_gate(
      const std::filesystem::path& root,
      const std::optional<std::filesystem::path>& found_from) const;
  std::expected<ServeAllowFlags, CliError> serve_allow_flags() const;

 private:
  std::vector<std::string> words_;
  const ArgSpec* spec_;
};

// --- what the services read from a verb's words -----------------------------------------

// Reads the four flags' values through flag_paths and makes each repository-relative the way a
// PATH argument is (`root` and `found_from` as discovery gave them). One of the four typed as the
// last word is refused: dropping it would silently withhold a consent the user typed. Any other
// dangling flag is left to the verb, whose own message for it must not be hidden here. The first
// value outside the repository stops the parse with its refusal.
std::expected<Allowances, CliError> parse_allowances(
    const VerbArgs& args, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from);

// The PATH values given to one flag, in order, resolved against the root and the directory the
// verb started in (`found_from`). Values are read as every flag accessor reads them, so a word
// that is the value of another flag (`-m --allow-publish`) is no occurrence of this one. This
// flag typed as the last word is refused ("{flag} was given without a value", bad_flag_value),
// so it is never silently dropped.
std::expected<std::vector<std::string>, CliError> flag_paths(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& found_from,
    const VerbArgs& args, std::string_view flag);

// The words of the verb's `pathspec` group (the `--path` values, then the PATHs after "--"),
// parsed.
Pathspec pathspec_from_args(const VerbArgs& args);

// The `--remote` name, if given; a value that looks like a flag is refused. `verb` is the verb's
// own word, quoted in the refusal.
std::expected<std::optional<std::string>, CliError> parse_remote_flag(const VerbArgs& args,
                                                                      std::string_view verb);

// A sync verb's remote: its first positional word as the URL, then the `--remote` name as
// parse_remote_flag reads it.
std::expected<RemoteSelector, CliError> parse_remote_args(const VerbArgs& args,
                                                          std::string_view verb);

}  // namespace varn::cli
