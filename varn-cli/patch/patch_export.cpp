/*
 * Renders a selection of versions as patches, then either returns them as one string or writes
 * them as files and returns their paths. write_patch_text builds all the texts in memory, and
 * emit_patch_files touches the directory only after that has succeeded, so a version that cannot
 * be rendered leaves no file written.
 */
#include "varn-cli/patch/patch_export.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-cli/atomic_file.hpp"
#include "varn-cli/patch/patch_header.hpp"
#include "varn-cli/patch/patch_name.hpp"
#include "varn-cli/render/delta.hpp"
#include "varn-cli/render/unified_diff.hpp"
#include "varn-cli/verbs/show.hpp"
#include "varn-cli/workspace/change_args.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli {

std::expected<std::vector<PatchFile>, CliError> write_patch_text(Workspace& workspace,
                                                                 std::string_view selection) {
  auto versions = resolve_nonempty_revset(workspace, selection, kFormatPatchEmptyEffect);
  if (!versions) return std::unexpected(std::move(versions.error()));

  std::vector<PatchFile> files;
  files.reserve(versions->size());
  const std::size_t count = versions->size();
  for (std::size_t k = 0; k < count; ++k) {
    const codec::Oid& version = (*versions)[k];
    auto shown = shown_change(workspace, version);
    if (!shown) return std::unexpected(std::move(shown.error()));
    const PatchFidelity fidelity = patch_fidelity_summary(shown->delta);
    // Header numbers start at one: for three versions the calls pass 1, 2 and 3, each with a count
    // of 3. The fidelity comes from the same delta as the diff, so header and body describe one
    // change.
    std::string text = join_patch_text(write_patch_header(shown->header, fidelity, k + 1, count),
                                       write_unified_diff(shown->delta));
    // The name is derived from the finished text, so it must be taken before that text is moved
    // into the PatchFile.
    std::string name = patch_file_name(k + 1, text);
    files.push_back(PatchFile{.name = std::move(name), .text = std::move(text)});
  }
  return files;
}

std::expected<std::string, CliError> emit_patch_files(
    Workspace& workspace, std::string_view selection,
    const std::optional<std::filesystem::path>& directory) {
  auto files = write_patch_text(workspace, selection);
  if (!files) return std::unexpected(std::move(files.error()));

  std::string out;
  if (!directory) {
    for (std::size_t k = 0; k < files->size(); ++k) {
      if (k > 0) out += '\n';
      out += (*files)[k].text;
    }
    return out;
  }
  for (const PatchFile& file : *files) {
    const std::filesystem::path path = *directory / file.name;
    // A failure ends the loop at once: files from earlier turns stay written, and the error names
    // only the path that failed.
    if (auto written = replace_file_atomically(path, file.text, LinkAtPath::kReplace); !written) {
      return std::unexpected(cli_error(fmt::format("{}: {}", path.string(), written.error())));
    }
    out += path.string();
    out += '\n';
  }
  return out;
}

}  // namespace varn::cli
