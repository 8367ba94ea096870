/*
 * Rewrites the PATH words of a command line as repository-relative paths and copies the other
 * words. prepare_verb_args picks the spec and decides whether rebasing applies at all;
 * rebase_path_args then walks the words, works out the kind of each, and hands PATHs to
 * repo_relative_path. That function reduces absolute and relative words alike to one text below
 * the root, which normalize_relative_path folds. A word that leaves the repository stops the walk,
 * and its message travels up to become the CliError.
 */
#include "varn-cli/rebase.hpp"

#include <fmt/format.h>
#include <system_error>

#include "varn-cli/arg_check.hpp"
#include "varn-cli/leaves.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

// Backslashes are separators in repository paths, so they must be separators before "." and
// ".." are folded: "..\x" climbs out of the repository as "../x" does.
std::string backslashes_as_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string lossy_text(std::string_view bytes) {
  return lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The rest of `word` below `root` when `root`'s components are a prefix of `word`'s.
std::optional<std::string> rest_under(const fs::path& root, const fs::path& word) {
  // Whole components are compared, so "/work/repo" is no prefix of "/work/repository/a". A word
  // equal to the root gives an empty rest, which differs from no value.
  auto r = root.begin();
  auto w = word.begin();
  for (; r != root.end(); ++r, ++w) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (w == word.end() || *r != *w) return std::nullopt;
  }
  std::string rest;
  for (; w != word.end(); ++w) {
    if (!rest.empty()) rest += '/';
    rest += w->string();
  }
  return rest;
}

}  // namespace

std::optional<std::string> normalize_relative_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;  // a root component
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  // The bound is inclusive so that an empty path, or the empty part after a trailing slash, gets
  // one harmless pass; start then moves past the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // With nothing left to pop, ".." would climb above the start: "a/../.." pushes a, pops it,
      // and is refused here.
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : stack) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::expected<std::string, std::string> repo_relative_path(
    const fs::path& root, const std::optional<fs::path>& found_from, std::string_view word) {
  auto outside = [&] {
    return fmt::format("{} is outside the repo at {} — a path argument names a file in this repo",
                       word, display_path(root));
  };
  std::optional<std::string> normalized;
  const fs::path word_path{std::string(word)};
  if (word_path.is_absolute()) {
    std::optional<std::string> rest = rest_under(root, word_path);
    if (!rest && !root.is_absolute()) {
      // The root is "." when the verb runs at the root itself: compare against the directory it
      // names, so an absolute PATH of a file not yet (or no longer) on disk is still read.
      if (auto absolute_root = canonical_start_dir(root))
        rest = rest_under(*absolute_root, word_path);
    }
    // Last resort for a root and word that differ only through symbolic links. fs::canonical fails
    // on a path that does not exist, so the textual comparisons above have to come first for files
    // not on disk.
    if (!rest) {
      std::error_code root_ec, word_ec;
      const fs::path canonical_root = fs::canonical(root, root_ec);
      const fs::path canonical_word = fs::canonical(word_path, word_ec);
      if (!root_ec && !word_ec) rest = rest_under(canonical_root, canonical_word);
    }
    if (!rest) return std::unexpected(outside());
    normalized = normalize_relative_path(backslashes_as_slashes(std::move(*rest)));
  } else {
    // Joining before folding lets ".." cancel the start directory: from "src", "../README" becomes
    // "src/../README" and then "README".
    const std::string joined =
        found_from ? found_from->generic_string() + "/" + std::string(word) : std::string(word);
    normalized = normalize_relative_path(backslashes_as_slashes(joined));
  }
  // Absolute words can fail here too: "/work/repo/../other" passes the prefix test with the rest
  // "../other", and only the fold refuses it.
  if (!normalized) return std::unexpected(outside());
  return lossy_text(*normalized);
}

// A false result makes prepare_verb_args skip rebasing, so each source of a PATH that
// rebase_path_args honours has to be checked here as well.
bool has_path_args(const ArgSpec& spec) {
  const PositionalSpec& pos = spec.positional;
  if (!pos.path_flags.empty()) return true;
  for (ArgKind kind : pos.kinds) {
    if (kind == ArgKind::kPath) return true;
  }
  if (pos.trailing == ArgKind::kPath) return true;
  // The group's trailing kind counts only when the spec has none of its own, the same precedence
  // rebase_path_args uses.
  if (!pos.trailing && first_group_trailing(spec) == ArgKind::kPath) return true;
  for (const FlagGroup* group : pos.groups) {
    if (!group->path_flags.empty()) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> rebase_path_args(
    const ArgSpec& spec, std::span<const std::string> words, const FoundRepo& repo) {
  std::vector<std::string> out;
  out.reserve(words.size());
  const bool split = split_mode(spec);
  const std::size_t offset = verb_offset(spec);
  const std::optional<ArgKind> group_trailing = first_group_trailing(spec);
  auto rebase = [&](const std::string& word) {
    return repo_relative_path(repo.root, repo.found_from, word);
  };
  auto place = [&](const std::string& word,
                   std::optional<ArgKind> kind) -> std::expected<void, std::string> {
    // No kind at all is treated like any kind other than PATH: the word is copied as typed.
    if (kind != ArgKind::kPath) {
      out.push_back(word);
      return {};
    }
    auto rebased = rebase(word);
    if (!rebased) return std::unexpected(std::move(rebased.error()));
    out.push_back(std::move(*rebased));
    return {};
  };

  // Counts positional words only; flags and their values leave it alone, so they do not shift the
  // index into the declared kinds.
  std::size_t p = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (split && word == "--") {
      out.push_back(word);
      // After "--" even a word that looks like a flag takes the group's trailing kind. The loop
      // shares i with the outer one and uses up the remaining words.
      for (++i; i < words.size(); ++i) {
        if (auto placed = place(words[i], group_trailing); !placed) {
          return std::unexpected(std::move(placed.error()));
        }
      }
      break;
    }
    // Tested before looks_like_flag so that the value is consumed together with its flag and never
    // counted as a positional. A flag typed last, with no value, is passed on alone.
    if (spec_takes_value(spec, word)) {
      out.push_back(word);
      if (i + 1 < words.size()) {
        ++i;
        const std::optional<ArgKind> kind =
            spec_path_flag(spec, word) ? std::optional(ArgKind::kPath) : std::nullopt;
        if (auto placed = place(words[i], kind); !placed) {
          return std::unexpected(std::move(placed.error()));
        }
      }
      continue;
    }
    if (looks_like_flag(word)) {
      out.push_back(word);
      continue;
    }
    std::optional<ArgKind> kind;
    // Positionals before the offset have no kind and are copied. With an offset of 1 and one
    // declared kind, word 0 is copied, word 1 takes that kind, and word 2 falls to the trailing
    // kind.
    if (p >= offset) {
      const std::size_t index = p - offset;
      if (index < spec.positional.kinds.size()) {
        kind = spec.positional.kinds[index];
      } else {
        kind = spec.positional.trailing ? spec.positional.trailing : group_trailing;
      }
    }
    if (auto placed = place(word, kind); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
    ++p;
  }
  return out;
}

std::expected<std::vector<std::string>, CliError> prepare_verb_args(
    const ArgSpec& row, std::span<const std::string> words) {
  // The leaf has to be resolved before asking about PATHs, because a row such as `lane` declares
  // none itself while its `take` leaf does.
  const ArgSpec& spec = resolve_sub(row, words);
  if (!has_path_args(spec)) return std::vector<std::string>(words.begin(), words.end());
  // PATHs of a question about another target (`seek --in`) name that target's paths; the verb
  // rebases them itself when the target is the repository the user stands in.
  if (spec_declares_flag(spec, "--in") && spec_has_flag(spec, words, "--in")) {
    return std::vector<std::string>(words.begin(), words.end());
  }
  auto repo = find_repo_root(".");
  if (!repo) return std::vector<std::string>(words.begin(), words.end());
  auto rebased = rebase_path_args(spec, words, *repo);
  if (!rebased) return std::unexpected(cli_error(std::move(rebased.error())));
  return std::move(*rebased);
}

}  // namespace varn::cli
