/*
 * Turns path words into a pathspec, tests paths against it, and words the refusals for entries
 * that matched nothing. parse_pathspec brings words to the slash form that matching expects, so
 * paths must be in that form too; the overload for filesystem paths converts them first. The
 * refusal functions do no matching themselves: the caller passes in a count or one flag per entry.
 */
#include "varn-work/text/path_patterns.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-codec/attributes.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/text/text.hpp"

namespace varn::work {

Pathspec parse_pathspec(std::span<const std::string> words) {
  Pathspec spec;
  for (const auto& word : words) {
    std::string pattern = codec::slash_path_cow(word);
    while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
    // Words such as "" and "/" end here. If every word does, the pathspec is empty and matches
    // every path.
    if (pattern.empty()) continue;
    compile_path_glob(spec.entries, pattern);
  }
  return spec;
}

bool pathspec_entry_matches(const PathspecEntry& entry, std::string_view slash_path) {
  if (entry.glob.matches(slash_path)) return true;
  // The size test comes first because it keeps the index in range. The "/" test stops "docs" from
  // matching "docs2/x", where index 4 holds "2".
  return slash_path.size() > entry.pattern.size() && slash_path.starts_with(entry.pattern) &&
         slash_path[entry.pattern.size()] == '/';
}

bool pathspec_matches(const Pathspec& spec, std::string_view slash_path) {
  if (spec.empty()) return true;
  return std::any_of(spec.entries.begin(), spec.entries.end(), [&](const PathspecEntry& entry) {
    return pathspec_entry_matches(entry, slash_path);
  });
}

bool pathspec_matches(const Pathspec& spec, const std::filesystem::path& path) {
  // The view refers to a temporary string, which lives until this call has returned.
  return pathspec_matches(spec, std::string_view(to_slash_path(path)));
}

namespace {

void list_pathspec_entry(std::string& listed, const PathspecEntry& entry) {
  if (!listed.empty()) listed += ", ";
  listed += fmt::format("'{}'", entry.text);
}

}  // namespace

std::optional<std::string> pathspec_unmatched_refusal(const Pathspec& spec, std::size_t matched) {
  if (spec.empty() || matched != 0) return std::nullopt;
  std::string listed;
  for (const auto& entry : spec.entries) list_pathspec_entry(listed, entry);
  return fmt::format(
      "pathspec {} matched no path — an empty answer here would read exactly like a clean one, "
      "so it is refused rather than printed",
      listed);
}

std::optional<std::string> pathspec_entries_unmatched_refusal(const Pathspec& spec,
                                                              std::span<const bool> matched) {
  std::string listed;
  for (std::size_t k = 0; k < spec.entries.size(); ++k) {
    // An entry without a flag counts as unmatched, so a short span leads to a refusal instead of a
    // read past its end.
    if (k >= matched.size() || !matched[k]) list_pathspec_entry(listed, spec.entries[k]);
  }
  if (listed.empty()) return std::nullopt;
  return fmt::format(
      "pathspec {} matched no path — every entry must name something, so one that matches "
      "nothing is refused rather than quietly left to the others",
      listed);
}

}  // namespace varn::work
