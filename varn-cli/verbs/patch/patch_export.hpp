#pragma once
// Recorded changes as `varn-patch` texts: each change against its first parent, drawn by the
// unified-diff writer under a header that names it, then handed out as files in a directory or
// as one text. Every patch of a run is built in memory before the first file is written, so a
// change that cannot be drawn leaves no file behind.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct PatchFile {
  std::string name;  // the file name, no directory
  std::string text;  // the whole patch
  // The paths the patch draws in the clear whose content is sealed narrower than internal: a
  // file holding them must not land where the next capture records it as internal content.
  std::vector<std::string> sealed_in_clear;
};

// What an empty answer would do to `format-patch`, quoted in its refusal.
inline constexpr std::string_view kFormatPatchEmptyEffect = "leave you with no files and no reason";

// One patch per version the selector or revset names, in its order.
std::expected<std::vector<PatchFile>, CliError> write_patch_text(Workspace& workspace,
                                                                 std::string_view selection);

// What a run hands back: the output text, and one line per written file that holds sealed
// content in the clear, naming those paths.
struct EmittedPatches {
  std::string text;
  std::vector<std::string> sealed_notes;
};

// Without a directory: every patch text, one line feed between two. With one: each patch
// written there (created or replaced), and the text lists the written files' full paths, one
// per line; a file that draws restricted or embargoed content in the clear is written 0600 and
// named in a note. A write that fails stops the run; the files written before it stay. Before
// any file is written, a patch is refused inside the store or any working tree's `.varn` or
// `.git`, and one that draws restricted or embargoed content in the clear where the next capture
// of any working tree over the store would record it.
std::expected<EmittedPatches, CliError> emit_patch_files(
    Workspace& workspace, std::string_view selection,
    const std::optional<std::filesystem::path>& directory);

}  // namespace varn::cli
