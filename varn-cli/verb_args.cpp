/*
 * Turns a verb's words into flag values, positionals, an output mode, consent lists and a remote
 * choice. The spec_* scans walk the words from left to right, step over the value of a value flag,
 * and stop at "--" when the spec is in split mode. VerbArgs pairs the words with a spec and
 * forwards to those scans, caching no result; its checked_* methods turn a flag that lacks its
 * value into a CliError. parse_allowances and parse_remote_args build on the checked methods and
 * return the first error they meet.
 */
#include "varn-cli/verb_args.hpp"

#include <fmt/format.h>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/rebase.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

// Shared by the checked accessors and refuse_bare_value_flag, so a dangling flag gets the same
// words and code whichever of them notices it.
CliError missing_value_error(std::string_view flag, std::optional<std::string_view> own_message) {
  // A verb's own missing-value text is one of its refusals and carries the general code like
  // the rest of them; only the shared wording has a code of its own.
  if (own_message) return cli_error(std::string(*own_message));
  return cli_error(fmt::format("{} was given without a value", flag), "bad_flag_value");
}

// Collects the word after each occurrence of the flag. For `-n 5 -n` the first -n takes 5 and the
// second finds no next word, so the result is values {5} with bare set; a caller must test bare
// before it uses values.
FlagValues spec_flag_values(const ArgSpec& spec, std::span<const std::string> words,
                            std::string_view flag) {
  FlagValues out;
  const bool split = split_mode(spec);
  const bool flag_takes_value = spec_takes_value(spec, flag);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested only on words the walk lands on: in `--path --` the "--" is the value of --path and
    // has already been stepped over.
    if (split && word == "--") break;
    if (word == flag) {
      if (i + 1 < words.size()) {
        out.values.push_back(words[i + 1]);
      } else if (flag_takes_value) {
        out.bare = true;  // a switch typed last is simply given
      }
      // Step over the value too, or a value spelled like the flag would count again: `--path
      // --path` is one occurrence with the value --path.
      if (flag_takes_value) ++i;
      continue;
    }
    // The value of another flag is not examined: in `-m --allow-publish x` the scan for
    // --allow-publish goes from -m straight to x.
    if (spec_takes_value(spec, word)) ++i;
  }
  return out;
}

FlagValue spec_flag_value(const ArgSpec& spec, std::span<const std::string> words,
                          std::string_view flag) {
  FlagValues all = spec_flag_values(spec, words, flag);
  if (all.bare) return FlagValue::missing_value();
  if (all.values.empty()) return FlagValue::absent();
  return FlagValue::value(std::move(all.values.front()));
}

FlagValue spec_message_value(const ArgSpec& spec, std::span<const std::string> words) {
  FlagValues short_form = spec_flag_values(spec, words, "-m");
  FlagValues long_form = spec_flag_values(spec, words, "--message");
  // A dangling form outranks a value given to the other one: `-m x --message` is a missing value,
  // not x.
  if (short_form.bare || long_form.bare) return FlagValue::missing_value();
  if (!short_form.values.empty()) return FlagValue::value(std::move(short_form.values.front()));
  if (!long_form.values.empty()) return FlagValue::value(std::move(long_form.values.front()));
  return FlagValue::absent();
}

// Declared words come first and trailing ones after: for diff, `x --stat y z` splits into {x, y}
// and {z}, which gives {x, y, z}.
std::vector<std::string> spec_positionals(const ArgSpec& spec, std::span<const std::string> words) {
  SplitWords split = split_words(spec, words);
  std::vector<std::string> out = std::move(split.declared);
  out.insert(out.end(), split.trailing.begin(), split.trailing.end());
  return out;
}

std::vector<std::string> spec_declared_positionals(const ArgSpec& spec,
                                                   std::span<const std::string> words) {
  return split_words(spec, words).declared;
}

// Gathers in two passes, so the order typed is not kept between them: a group flag's value comes
// out ahead of a trailing word even when it was typed after it.
std::vector<std::string> spec_group_words(const ArgSpec& spec, const FlagGroup& group,
                                          std::span<const std::string> words) {
  bool carried = false;
  for (const FlagGroup* g : spec.positional.groups) {
    if (g->name == group.name) carried = true;
  }
  if (!carried) return {};
  std::vector<std::string> out;
  const bool split = split_mode(spec);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (split && word == "--") break;
    if (!spec_takes_value(spec, word)) continue;
    // A group flag typed last adds nothing here and raises no error; a handler that must refuse it
    // calls refuse_bare_value_flag.
    if (group.value_flags.contains(word) && i + 1 < words.size()) out.push_back(words[i + 1]);
    // Runs for value flags outside the group too, so that their values are not mistaken for a flag
    // of the group.
    ++i;
  }
  if (group.trailing) {
    SplitWords split_result = split_words(spec, words);
    out.insert(out.end(), split_result.trailing.begin(), split_result.trailing.end());
  }
  return out;
}

OutputMode output_mode(const ArgSpec& spec, std::span<const std::string> words) {
  if (spec_has_flag(spec, words, "--json")) return OutputMode::kJson;
  if (spec_has_flag(spec, words, "--porcelain")) return OutputMode::kPorcelain;
  return OutputMode::kHuman;
}

// Only the last word can dangle, since an earlier value flag has a next word to take, so one
// answer is enough. `--path -n` reports nothing because -n is the value of --path.
std::optional<std::string> bare_value_flag(const ArgSpec& spec,
                                           std::span<const std::string> words) {
  const bool split = split_mode(spec);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (split && word == "--") return std::nullopt;
    if (!spec_takes_value(spec, word)) continue;
    if (i + 1 == words.size()) return word;
    ++i;
  }
  return std::nullopt;
}

bool VerbArgs::has_flag(std::string_view flag) const {
  return spec_has_flag(*spec_, words_, flag);
}

FlagValue VerbArgs::flag_value(std::string_view flag) const {
  return spec_flag_value(*spec_, words_, flag);
}

FlagValues VerbArgs::flag_values(std::string_view flag) const {
  return spec_flag_values(*spec_, words_, flag);
}

FlagValue VerbArgs::message_value() const {
  return spec_message_value(*spec_, words_);
}

std::vector<std::string> VerbArgs::positionals() const {
  return spec_positionals(*spec_, words_);
}

std::vector<std::string> VerbArgs::split_positionals() const {
  return spec_declared_positionals(*spec_, words_);
}

// Takes the front of the combined list, so a trailing word is returned when there is no declared
// one.
std::optional<std::string> VerbArgs::first_positional() const {
  std::vector<std::string> all = positionals();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

OutputMode VerbArgs::args_output_mode() const {
  return output_mode(*spec_, words_);
}

std::optional<std::string> VerbArgs::subcommand_word(std::span<const ArgSpec> leaves) const {
  // The cli:: qualifier is needed: inside the class the bare name would find this member and hide
  // the free function.
  return cli::subcommand_word(words_, leaves);
}

// Checks the same words against the leaf and, on success, returns them unchanged with the leaf as
// their spec. The result points at `leaf` without copying it, so the leaf must outlive the result.
std::expected<VerbArgs, std::string> VerbArgs::parse_leaf_args(
    const ArgSpec& leaf, std::span<const ArgSpec> siblings) const {
  if (auto checked = parse_leaf(leaf, siblings, words_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return VerbArgs(words_, leaf);
}

// The current spec_ plays no part in the check. As with parse_leaf_args, the result keeps a
// pointer to `spec`.
std::expected<VerbArgs, std::string> VerbArgs::check_verb_args(const ArgSpec& spec) const {
  if (auto checked = check_flags_and_positionals(spec, words_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return VerbArgs(words_, spec);
}

// Works on a copy, so this object keeps its own words. The new word replaces whatever stands at
// index 0, flag or not, and an empty list stays empty.
VerbArgs VerbArgs::args_with_first_word(std::string word) const {
  std::vector<std::string> words = words_;
  if (!words.empty()) words.front() = std::move(word);
  return VerbArgs(std::move(words), *spec_);
}

// Folds three answers into two channels: a missing value is an error, while an absent flag is a
// success holding nullopt, so the caller must test the inner optional as well.
std::expected<std::optional<std::string>, CliError> VerbArgs::checked_flag_value(
    std::string_view flag, std::optional<std::string_view> own_message) const {
  FlagValue value = flag_value(flag);
  if (value.is_missing_value()) return std::unexpected(missing_value_error(flag, own_message));
  return value.get();
}

std::expected<std::vector<std::string>, CliError> VerbArgs::checked_flag_values(
    std::string_view flag, std::optional<std::string_view> own_message) const {
  FlagValues values = flag_values(flag);
  if (values.bare) return std::unexpected(missing_value_error(flag, own_message));
  return std::move(values.values);
}

std::expected<std::optional<std::string>, CliError> VerbArgs::checked_message_value(
    std::optional<std::string_view> own_message) const {
  FlagValue value = message_value();
  if (value.is_missing_value()) {
    // Name the form the user typed last, since that is the dangling one.
    const std::string_view flag =
        !words_.empty() && words_.back() == "--message" ? "--message" : "-m";
    return std::unexpected(missing_value_error(flag, own_message));
  }
  std::optional<std::string> message = value.get();
  // A description is stored as UTF-8 text, and a graph holding any other bytes fails to load:
  // one such -m would leave the repository unopenable.
  if (message) {
    if (const auto fault = codec::find_utf8_fault(*message)) {
      return std::unexpected(
          cli_error(fmt::format("the -m message is not valid UTF-8 ({}); a change's description "
                                "is stored as UTF-8 text",
                                codec::utf8_fault_text(*fault)),
                    "bad_flag_value"));
    }
  }
  return message;
}

std::expected<void, CliError> VerbArgs::refuse_bare_value_flag(
    std::span<const MissingValueText> own_texts) const {
  const std::optional<std::string> bare = bare_value_flag(*spec_, words_);
  if (!bare) return {};
  // The first entry for the flag supplies the text; a flag with no entry falls through to the
  // shared wording.
  for (const MissingValueText& text : own_texts) {
    if (text.flag == *bare) return std::unexpected(missing_value_error(*bare, text.message));
  }
  return std::unexpected(missing_value_error(*bare));
}

std::expected<Allowances, CliError> VerbArgs::args_visibility_gate(
    const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from) const {
  return parse_allowances(*this, root, found_from);
}

// Flags are compared as whole words, so `--allow-grant k` adds nothing to allow. At most one of
// the two can be the last word, so the order of the checks does not change which refusal is
// reported.
std::expected<ServeAllowFlags, CliError> VerbArgs::serve_allow_flags() const {
  ServeAllowFlags out;
  auto allow = checked_flag_values("--allow");
  if (!allow) return std::unexpected(std::move(allow.error()));
  auto allow_grant = checked_flag_values("--allow-grant");
  if (!allow_grant) return std::unexpected(std::move(allow_grant.error()));
  out.allow = std::move(*allow);
  out.allow_grant = std::move(*allow_grant);
  return out;
}

std::expected<Allowances, CliError> parse_allowances(
    const VerbArgs& args, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& found_from) {
  Allowances out;
  // Pairs each flag with the list it fills in `out`. The order here, not the order typed, decides
  // which refusal is reported when several lists hold a bad path.
  const std::pair<std::string_view, std::vector<std::string>*> flags[] = {
      {"--allow-demote", &out.demote},
      {"--allow-reveal", &out.reveal},
      {"--allow-publish", &out.publish},
      {"--allow-lockout", &out.lockout},
  };
  for (const auto& [flag, into] : flags) {
    auto paths = flag_paths(root, found_from, args, flag);
    // Lists already filled are dropped along with `out`, so a caller never receives part of the
    // consents.
    if (!paths) return std::unexpected(std::move(paths.error()));
    *into = std::move(*paths);
  }
  return out;
}

std::expected<std::vector<std::string>, CliError> flag_paths(
    const fs::path& root, const std::optional<fs::path>& found_from, const VerbArgs& args,
    std::string_view flag) {
  // The flag scan of every other accessor, so a value is read exactly where the dispatcher
  // checked one: a message that happens to read like the flag consents to nothing. This flag
  // typed last with no value is refused, never dropped; another flag's is its verb's to refuse.
  auto values = args.checked_flag_values(flag);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::string> paths;
  // Order and duplicates are kept: started in `sub`, the values b, ../a, b become sub/b, a, sub/b.
  for (const std::string& value : *values) {
    auto path = repo_relative_path(root, found_from, value);
    // repo_relative_path reports plain text, so the refusal carries the general code and not the
    // bad_flag_value of a dangling flag.
    if (!path) return std::unexpected(cli_error(std::move(path.error())));
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Asks for the group and not for --path itself, so a verb whose spec lacks the group gets an empty
// pathspec even when it has a --path flag of its own.
Pathspec pathspec_from_args(const VerbArgs& args) {
  return parse_pathspec(spec_group_words(args.spec(), kPathspecGroup, args.words()));
}

std::expected<std::optional<std::string>, CliError> parse_remote_flag(const VerbArgs& args,
                                                                      std::string_view verb) {
  // A bare `--remote` typed last is refused rather than read as "no remote named": the probe
  // would otherwise ask the default remote, not the one the user meant to name.
  auto value = args.checked_flag_value("--remote");
  if (!value) return std::unexpected(std::move(value.error()));
  // The size test lets a lone "-" through as a name and keeps front() off an empty string.
  // `--remote --json` gets this far because the flag took --json as its value.
  if (*value && value->value().size() > 1 && value->value().front() == '-') {
    return std::unexpected(cli_error(fmt::format(
        "`--remote` takes a remote NAME, and `{0}` is a flag — write `--remote <name>`, with any "
        "other flag ahead of it (`varn {1} {0} --remote origin`), or pass the URL as a positional",
        value->value(), verb)));
  }
  return std::move(*value);
}

// Both fields are filled when both are given; choosing between them is left to whoever resolves
// the selector. In `--remote up origin-url` the word up belongs to the flag, so the URL is
// origin-url.
std::expected<RemoteSelector, CliError> parse_remote_args(const VerbArgs& args,
                                                          std::string_view verb) {
  RemoteSelector selector;
  selector.url = args.first_positional();
  auto remote = parse_remote_flag(args, verb);
  if (!remote) return std::unexpected(std::move(remote.error()));
  selector.remote = std::move(*remote);
  return selector;
}

}  // namespace varn::cli
