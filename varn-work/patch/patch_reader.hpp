#pragma once
// Reading a `varn-patch` file into a PatchRecord: the marker line and format number, the header
// rows, the `---` line, then the stanzas and their hunks. Reading needs nothing but the text; a
// refusal is the first error met, in file order, and leaves no partial record. Patches come from
// strangers, so the file is bounded before it is read and every path the record names is checked
// before anything is joined to the working tree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/patch/patch_model.hpp"

namespace varn::work {

// The largest patch file read; a larger one is refused before a byte of it is read.
inline constexpr std::uint64_t kPatchFileLimit = std::uint64_t{64} << 20;

// The longest subject (the subject row, and the message's first line) and message a patch may
// carry into a recorded change; a longer one refuses the patch.
inline constexpr std::size_t kPatchSubjectLimit = std::size_t{4} << 10;
inline constexpr std::size_t kPatchMessageLimit = std::size_t{1} << 20;

// The whole patch file as text. `shown` names it in messages (the argument as typed). Refuses a
// file over kPatchFileLimit, a read failure ("read {}: {}") and bytes that are not UTF-8.
std::expected<std::string, CliError> read_patch_file(const std::filesystem::path& file,
                                                     std::string_view shown);

// The text cut into lines: at every line feed, a carriage return right before it belonging to
// neither line; text after the last line feed is a line only when it is not empty.
std::vector<std::string_view> patch_text_lines(std::string_view text);

std::expected<PatchRecord, CliError> parse_patch(std::string_view text);

// The lines after the `---` line.
std::expected<std::vector<PatchStanza>, CliError> parse_patch_stanzas(
    std::span<const std::string_view> lines);

struct PatchHunkRange {
  std::uint64_t start = 0;
  std::uint64_t count = 1;
  friend bool operator==(const PatchHunkRange&, const PatchHunkRange&) = default;
};
// "start" or "start,count" (a missing count is 1), each part trimmed of white space.
std::expected<PatchHunkRange, CliError> parse_hunk_range(std::string_view range);

using PatchHeaderRows = std::map<std::string, std::string, std::less<>>;
// The row's value, or none when the key has no row or its value is exactly "none".
std::optional<std::string> header_text_row(const PatchHeaderRows& rows, std::string_view key);
// An unsigned decimal (one leading '+' allowed) that fits 64 bits, else none.
std::optional<std::uint64_t> header_count_row(std::string_view value);

// A stanza path as a relative platform path, or the run's refusal: an absolute path, a path
// leaving the repository, or any path the repository does not accept from outside (a ".varn" or
// ".git" component, an empty or "." component, a backslash, ...).
std::expected<std::filesystem::path, CliError> check_patch_path(std::string_view path);

// A stanza's path (its new path, else its old one) and, for a rename, its old path through
// check_patch_path; the planner runs it over every stanza before anything is read.
std::expected<void, CliError> check_stanza_paths(const PatchStanza& stanza);

// Where a stanza's path lands in the working tree, as a key two stanzas can be compared by: the
// canonical path (links resolved) when the file exists, else the root joined with the path,
// lower-cased when the file system folds letter case.
struct PatchPathContext {
  std::filesystem::path root;
  bool folds_case = false;
};
struct PatchFileKey {
  std::filesystem::path key;
  bool found = false;
  friend bool operator==(const PatchFileKey&, const PatchFileKey&) = default;
};
PatchFileKey locate_patch_path(const PatchPathContext& context, std::string_view path);

}  // namespace varn::work
