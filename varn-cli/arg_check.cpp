/*
 * Checks a verb's words against its ArgSpec and builds the refusal texts.
 * check_flags_and_positionals runs scan_flags first, so an undeclared flag is reported before a
 * surplus positional, then check_positionals; parse_leaf goes ahead of both to look for a sibling
 * that owns an unknown flag. The walks over the words have to agree on two rules: a value flag
 * uses up the next word, and in split mode "--" ends the flags. Change one walk and the others
 * must follow.
 */
#include "varn-cli/arg_check.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "varn-codec/text_cage.hpp"

namespace varn::cli {

bool looks_like_flag(std::string_view word) {
  return word.size() >= 2 && word.front() == '-';
}

bool split_mode(const ArgSpec& spec) {
  return !spec.positional.trailing && first_group_trailing(spec).has_value();
}

std::size_t verb_offset(const ArgSpec& spec) {
  if (spec.verb.empty()) return 0;
  // Counting spaces relies on single spaces between the verb's words: "lane take" gives 1, "init"
  // gives 0.
  return static_cast<std::size_t>(std::count(spec.verb.begin(), spec.verb.end(), ' '));
}

std::string help_hint(const ArgSpec& spec) {
  return fmt::format("run `{} --help` for usage", spec.program);
}

std::string unknown_flag_message(const ArgSpec& spec, std::string_view flag, const ArgSpec* owner) {
  const std::vector<std::string_view> accepted = spec_accepted_flags(spec);
  const std::string acceptance =
      accepted.empty()
          ? fmt::format("`{} {}` takes no flags", spec.program, spec.verb)
          : fmt::format("`{} {}` accepts: {}", spec.program, spec.verb, fmt::join(accepted, ", "));
  const std::string owner_phrase =
      owner ? fmt::format("; `{}` belongs to `{} {}`", flag, owner->program, owner->verb) : "";
  // The word is the user's: caged, so it cannot start a line of its own on the terminal.
  return fmt::format("unknown flag '{}' — {}{}\n\n{}", codec::cage_echo(flag), acceptance,
                     owner_phrase, help_hint(spec));
}

std::vector<std::string_view> spec_accepted_flags(const ArgSpec& spec) {
  std::vector<std::string_view> flags;
  auto add = [&](const WordList& list) {
    for (std::string_view flag : list) flags.push_back(flag);
  };
  add(spec.value_flags);
  for (const FlagGroup* group : spec.positional.groups) add(group->value_flags);
  add(spec.switch_flags);
  for (const FlagGroup* group : spec.positional.groups) add(group->switch_flags);
  // std::unique drops only neighbouring equals, so the sort has to come first. '-' is a lower byte
  // than any letter, which puts --json ahead of -m.
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  return flags;
}

std::expected<HelpRequest, std::string> scan_flags(const ArgSpec& spec,
                                                   std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--help") return HelpRequest::kYes;
    // Tested before looks_like_flag, which would take the two bytes of "--" for an undeclared
    // flag, as it does for a verb outside split mode.
    if (word == "--" && !spec.positional.trailing && first_group_trailing(spec)) {
      return HelpRequest::kNo;
    }
    if (word == "-h") return HelpRequest::kYes;
    if (spec_takes_value(spec, word)) {
      ++i;  // the value, whatever it looks like
      continue;
    }
    if (spec_takes_switch(spec, word)) continue;
    if (looks_like_flag(word)) return std::unexpected(unknown_flag_message(spec, word));
  }
  return HelpRequest::kNo;
}

std::optional<std::string> first_unknown_flag(const ArgSpec& spec,
                                              std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--" && !spec.positional.trailing && first_group_trailing(spec)) {
      return std::nullopt;
    }
    if (spec_takes_value(spec, word)) {
      // May step past the end when the flag is the last word; the loop condition then ends the
      // walk.
      ++i;
      continue;
    }
    if (spec_takes_switch(spec, word)) continue;
    if (looks_like_flag(word)) return word;
  }
  return std::nullopt;
}

SplitWords split_words(const ArgSpec& spec, std::span<const std::string> words) {
  SplitWords out;
  const bool split = split_mode(spec);
  const std::size_t offset = verb_offset(spec);
  const std::size_t declared_count = spec.positional.kinds.size();
  std::size_t p = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (split && word == "--") {
      out.trailing.insert(out.trailing.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          words.end());
      break;
    }
    if (spec_takes_value(spec, word)) {
      ++i;
      continue;
    }
    if (looks_like_flag(word)) continue;  // switches and undeclared flags alike
    // p counts positionals of both kinds. For `diff x y z` the offset is 0 and two are declared,
    // so x and y stay declared and z, at p = 2, is trailing. The test p >= offset keeps the
    // unsigned subtraction from wrapping on a leaf's sub-command word.
    if (split && p >= offset && p - offset >= declared_count) {
      out.trailing.push_back(word);
    } else {
      out.declared.push_back(word);
    }
    ++p;
  }
  return out;
}

bool spec_has_flag(const ArgSpec& spec, std::span<const std::string> words, std::string_view flag) {
  const bool split = split_mode(spec);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (split && word == "--") return false;
    // Compared before the value skip, so a value flag such as --relay is itself found while its
    // value is not.
    if (word == flag) return true;
    if (spec_takes_value(spec, word)) ++i;
  }
  return false;
}

std::expected<void, std::string> check_positionals(const ArgSpec& spec,
                                                   std::span<const std::string> words) {
  const FlagArity* applying = nullptr;
  for (const FlagArity& arity : spec.positional.flag_arity) {
    if (!spec_has_flag(spec, words, arity.flag)) continue;
    // Strictly less, so on a tie the flag listed first in flag_arity stays and is the one named in
    // the message.
    if (applying == nullptr || arity.count < applying->count) applying = &arity;
  }
  std::size_t limit = 0;
  // An applying arity is tested first: it sets a limit even on a spec with trailing words, as
  // `diff --conflict` with 0 does.
  if (applying) {
    limit = applying->count;
  } else if (spec.positional.trailing || first_group_trailing(spec)) {
    return {};
  } else {
    limit = spec.positional.kinds.size();
  }
  SplitWords split = split_words(spec, words);
  std::vector<std::string> all = std::move(split.declared);
  all.insert(all.end(), split.trailing.begin(), split.trailing.end());
  // For `grant --relay r a b c`, r is a value, all is {a, b, c} and the limit is 2, so all[2], c,
  // is the first surplus word. A leaf's sub-command word is covered by the offset.
  const std::size_t allowed = verb_offset(spec) + limit;
  if (all.size() <= allowed) return {};

  const std::string named = applying
                                ? fmt::format("`{} {} {}`", spec.program, spec.verb, applying->flag)
                                : fmt::format("`{} {}`", spec.program, spec.verb);
  std::string count;
  if (limit == 0) {
    count = named + " takes no positional arguments";
  } else if (limit == 1) {
    count = named + " takes 1 positional argument";
  } else {
    count = fmt::format("{} takes {} positional arguments", named, limit);
  }
  return std::unexpected(fmt::format("unexpected argument '{}' — {}\n\n{}",
                                     codec::cage_echo(all[allowed]), count, help_hint(spec)));
}

std::expected<void, std::string> check_flags_and_positionals(const ArgSpec& spec,
                                                             std::span<const std::string> words) {
  auto scanned = scan_flags(spec, words);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (*scanned == HelpRequest::kYes) return std::unexpected(help_hint(spec));
  return check_positionals(spec, words);
}

std::expected<void, std::string> parse_leaf(const ArgSpec& leaf, std::span<const ArgSpec> siblings,
                                            std::span<const std::string> words) {
  // "--help" lands here as well; when no sibling declares it, the loop falls through and
  // scan_flags turns it into the help hint.
  if (const auto unknown = first_unknown_flag(leaf, words)) {
    for (const ArgSpec& sibling : siblings) {
      if (sibling.verb == leaf.verb) continue;
      if (spec_declares_flag(sibling, *unknown)) {
        return std::unexpected(unknown_flag_message(leaf, *unknown, &sibling));
      }
    }
  }
  return check_flags_and_positionals(leaf, words);
}

}  // namespace varn::cli
