// Path filters as the verbs that take them read them: the words after the verb (split at NUL
// bytes) are rebased from a subdirectory of a repository whose root is the scratch directory, then
// parsed into the verb's path filter. The first byte picks the verb (status, diff, archive, clean,
// grep or seek) and whether the words are typed in a subdirectory.
//
// The entries lie inside the repository with nothing left to fold, and parse again to
// themselves; a path matches exactly when the plain reference glob matches it against some
// entry or it lies below the entry's text; paths made from each pattern match; a filter that
// matches nothing is refused in words.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-cli/commands.hpp"
#include "varn-cli/rebase.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/text/path_patterns.hpp"

using namespace varn;

namespace {

constexpr std::array<std::string_view, 6> kFilterVerbs = {"status", "diff", "archive",
                                                          "clean",  "grep", "seek"};

bool filter_reference_match(const work::Pathspec& wanted, std::string_view path) {
  if (wanted.empty()) return true;
  for (const auto& entry : wanted.entries) {
    if (varn::fuzz::reference_glob(entry.pattern, path)) return true;
    if (path.size() > entry.pattern.size() && path.starts_with(entry.pattern) &&
        path[entry.pattern.size()] == '/') {
      return true;
    }
  }
  return false;
}

void filter_check_path(const work::Pathspec& wanted, std::string_view path, bool small) {
  const bool matched = work::pathspec_matches(wanted, path);
  if (small && path.size() <= varn::fuzz::kReferenceGlobLimit) {
    VARN_FUZZ_EXPECT(matched == filter_reference_match(wanted, path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  if (text.empty()) return 0;
  const auto choice = static_cast<std::uint8_t>(text.front());
  const cli::CommandSpec* row = cli::find_row(kFilterVerbs[choice % kFilterVerbs.size()]);
  VARN_FUZZ_EXPECT(row != nullptr);
  std::vector<std::string> words;
  if (text.size() > 1) {
    for (const auto word : varn::fuzz::split_at(text.substr(1), '\0')) words.emplace_back(word);
  }

  const work::FoundRepo repo{
      varn::fuzz::scratch_dir(),
      (choice & 0x80) != 0 ? std::optional<std::filesystem::path>("sub/dir") : std::nullopt};
  auto rebased = cli::rebase_path_args(*row, words, repo);
  if (!rebased) {
    VARN_FUZZ_EXPECT(rebased.error().find(" is outside the repo at ") != std::string::npos);
    return 0;
  }
  VARN_FUZZ_EXPECT(rebased->size() == words.size());
  const work::Pathspec wanted = cli::pathspec_from_args(cli::VerbArgs(std::move(*rebased), *row));

  std::vector<std::string> texts;
  bool small = wanted.entries.size() <= 64;
  for (const auto& entry : wanted.entries) {
    VARN_FUZZ_EXPECT(!entry.pattern.empty());
    VARN_FUZZ_EXPECT(!entry.pattern.ends_with('/'));
    VARN_FUZZ_EXPECT(entry.pattern.find('\\') == std::string::npos);
    VARN_FUZZ_EXPECT(entry.text == entry.pattern);
    // Every word is a path, rebased into the repository: nothing left to fold.
    VARN_FUZZ_EXPECT(cli::normalize_relative_path(entry.pattern) == entry.pattern);
    small = small && entry.pattern.size() <= varn::fuzz::kReferenceGlobLimit;
    texts.push_back(entry.text);
  }
  VARN_FUZZ_EXPECT(work::parse_pathspec(texts).entries == wanted.entries);
  VARN_FUZZ_EXPECT(work::pathspec_unmatched_refusal(wanted, 0).has_value() == !wanted.empty());
  VARN_FUZZ_EXPECT(!work::pathspec_unmatched_refusal(wanted, 1).has_value());

  for (const auto& path : varn::fuzz::fixed_paths()) {
    filter_check_path(wanted, codec::slash_path_cow(path), small);
  }
  for (std::size_t i = 0; i < wanted.entries.size() && i < 16; ++i) {
    const std::string& pattern = wanted.entries[i].pattern;
    for (const std::string& path : {varn::fuzz::without_stars(pattern),
                                    varn::fuzz::stars_filled(pattern), pattern + "/below"}) {
      VARN_FUZZ_EXPECT(work::pathspec_matches(wanted, std::string_view(path)));
      filter_check_path(wanted, path, small);
    }
  }
  return 0;
}
