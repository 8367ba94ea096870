#include "varn-core/merge/text_merge.hpp"

#include <git2/common.h>
#include <git2/global.h>
#include <git2/merge.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"

namespace varn::core {

namespace {

// libgit2 keeps its allocator and per-thread state behind its own initialisation; a function-
// local static makes the one call thread-safe. The library is never shut down: the merge may run
// until the process ends.
void text_merge_init_library() {
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

git_merge_file_input text_merge_input(codec::ByteView bytes) {
  git_merge_file_input input;
  git_merge_file_input_init(&input, GIT_MERGE_FILE_INPUT_VERSION);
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
  git_merge_file_result result{};
  ~TextMergeResult() { git_merge_file_result_free(&result); }
};

}  // namespace

std::optional<codec::Bytes> merge_text(codec::ByteView base, codec::ByteView ours,
                                       codec::ByteView theirs) {
  text_merge_init_library();

  git_merge_file_options options;
  git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
  options.ancestor_label = nullptr;
  options.our_label = nullptr;
  options.their_label = nullptr;
  // Conflicting regions stay conflicts: never settled towards one side or their union.
  options.favor = GIT_MERGE_FILE_FAVOR_NORMAL;
  // The plain two-sided style, the Myers line diff (no minimal, patience or histogram flag).
  options.flags = GIT_MERGE_FILE_DEFAULT;
  options.marker_size = 7;

  const git_merge_file_input in_base = text_merge_input(base);
  const git_merge_file_input in_ours = text_merge_input(ours);
  const git_merge_file_input in_theirs = text_merge_input(theirs);

  // The library answers conflict, without merging, when any side looks binary (a NUL byte in
  // its first 8,000 bytes) or is larger than about 1 GiB. That is kept on purpose: a line merge
  // of binary content could report success over bytes that are neither side's.
  TextMergeResult merged;
  if (git_merge_file(&merged.result, &in_base, &in_ours, &in_theirs, &options) < 0) {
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
