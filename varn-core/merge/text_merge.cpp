#include "varn-core/merge/text_merge.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-core/git_library.hpp"

namespace varn::core {

namespace {

git_merge_file_input text_merge_input(const GitLibrary& git, codec::ByteView bytes) {
  git_merge_file_input input;
  git.merge_file_input_init(&input, GIT_MERGE_FILE_INPUT_VERSION);
  // An empty side still gets a real pointer: a null one would read as "no such side".
  static const char kEmpty = '\0';
  input.ptr = bytes.empty() ? &kEmpty : reinterpret_cast<const char*>(bytes.data());
  input.size = bytes.size();
  input.path = nullptr;  // no path and no mode: only the bytes are merged
  input.mode = 0;
  return input;
}

// Frees the library's result on every way out.
struct TextMergeResult {
  const GitLibrary& git;
  git_merge_file_result result{};
  ~TextMergeResult() { git.merge_file_result_free(&result); }
};

}  // namespace

std::optional<codec::Bytes> merge_text(codec::ByteView base, codec::ByteView ours,
                                       codec::ByteView theirs) {
  // The merge has no way to report an error its callers could tell from a conflict, and a
  // conflict would be a false answer: a libgit2 that cannot be opened ends the process.
  const GitLibrary& git = git_library_or_exit();

  git_merge_file_options options;
  git.merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
  options.ancestor_label = nullptr;
  options.our_label = nullptr;
  options.their_label = nullptr;
  // Conflicting regions stay conflicts: never settled towards one side or their union.
  options.favor = GIT_MERGE_FILE_FAVOR_NORMAL;
  // The plain two-sided style, the Myers line diff (no minimal, patience or histogram flag).
  options.flags = GIT_MERGE_FILE_DEFAULT;
  options.marker_size = 7;

  const git_merge_file_input in_base = text_merge_input(git, base);
  const git_merge_file_input in_ours = text_merge_input(git, ours);
  const git_merge_file_input in_theirs = text_merge_input(git, theirs);

  // The library answers conflict, without merging, when any side looks binary (a NUL byte in
  // its first 8,000 bytes) or is larger than about 1 GiB. That is kept on purpose: a line merge
  // of binary content could report success over bytes that are neither side's.
  TextMergeResult merged{git};
  if (git.merge_file(&merged.result, &in_base, &in_ours, &in_theirs, &options) < 0) {
    // An error of the library (out of memory, input it refuses) cannot be told from a conflict
    // by the caller, and a conflict is the safe reading: our side stays and nothing is guessed.
    return std::nullopt;
  }
  // Output with unresolved regions holds markers; it is discarded whole.
  if (merged.result.automergeable == 0) return std::nullopt;
  const auto* first = reinterpret_cast<const std::uint8_t*>(merged.result.ptr);
  if (first == nullptr) return codec::Bytes{};
  return codec::Bytes(first, first + merged.result.len);
}

std::set<std::string> line_set(codec::ByteView text) {
  std::set<std::string> pieces;
  const std::string_view whole = codec::as_text(text);
  std::size_t start = 0;
  for (std::size_t feed = whole.find('\n'); feed != std::string_view::npos;
       feed = whole.find('\n', start)) {
    pieces.emplace(whole.substr(start, feed - start));
    start = feed + 1;
  }
  // The piece after the last line feed, empty when the text ends with one (or is empty).
  pieces.emplace(whole.substr(start));
  return pieces;
}

bool line_set_contains(codec::ByteView inner, codec::ByteView outer) {
  const std::set<std::string> inner_set = line_set(inner);
  const std::set<std::string> outer_set = line_set(outer);
  if (inner_set.size() > outer_set.size()) return false;
  for (const std::string& piece : inner_set) {
    if (!outer_set.contains(piece)) return false;
  }
  return true;
}

}  // namespace varn::core
