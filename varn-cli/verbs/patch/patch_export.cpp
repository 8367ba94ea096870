#include "varn-cli/verbs/patch/patch_export.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/verbs/patch/patch_header.hpp"
#include "varn-cli/verbs/show.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/patch/patch_name.hpp"
#include "varn-work/position/captured_destination.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/render/unified_diff.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// The rows whose lines the patch draws in the clear while some side of them, or the path's
// record at the change's parent, is sealed narrower than internal.
std::vector<std::string> sealed_rows_in_clear(const Delta& delta) {
  std::vector<std::string> out;
  for (const DeltaRow& row : delta.rows) {
    if (!has_hunks(row.rung)) continue;
    auto narrow = [](const codec::Visibility& v) { return !v.is_internal(); };
    if (narrow(row.change.visibility) ||
        (row.change.old_visibility && narrow(*row.change.old_visibility)) ||
        (row.from_visibility && narrow(*row.from_visibility))) {
      out.push_back(row.change.path);
    }
  }
  return out;
}

}  // namespace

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
    std::string text = join_patch_text(write_patch_header(shown->header, fidelity, k + 1, count),
                                       write_unified_diff(shown->delta));
    std::string name = patch_file_name(k + 1, text);
    files.push_back(PatchFile{.name = std::move(name),
                              .text = std::move(text),
                              .sealed_in_clear = sealed_rows_in_clear(shown->delta)});
  }
  return files;
}

namespace {

// What standard output carries when a patch draws sealed content. A file it was redirected to is
// made its owner's alone, as a patch file written here is: plaintext of sealed content is never
// left to the umask.
std::string stdout_sealed_note(std::string_view paths) {
  std::string how;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 077) == 0) {
      how = " — the file it goes to is readable by you alone";
    } else if (::fchmod(STDOUT_FILENO, st.st_mode & 0700) == 0) {
      how = " — the file it goes to was made readable by you alone (0600)";
    } else {
      how = fmt::format(
          " — the file it goes to could not be made readable by you alone ({}): others may read "
          "it",
          std::strerror(errno));
    }
  }
  return fmt::format(
      "standard output holds restricted or embargoed content in the clear ({}){}; hand it only to "
      "those the seal names",
      paths, how);
}

}  // namespace

std::expected<EmittedPatches, CliError> emit_patch_files(
    Workspace& workspace, std::string_view selection,
    const std::optional<std::filesystem::path>& directory) {
  auto files = write_patch_text(workspace, selection);
  if (!files) return std::unexpected(std::move(files.error()));

  EmittedPatches out;
  if (!directory) {
    std::string paths;
    for (std::size_t k = 0; k < files->size(); ++k) {
      if (k > 0) out.text += '\n';
      out.text += (*files)[k].text;
      for (const std::string& each : (*files)[k].sealed_in_clear) {
        if (!paths.empty()) paths += ", ";
        paths += cage_control_chars(each);
      }
    }
    if (!paths.empty()) out.sealed_notes.push_back(stdout_sealed_note(paths));
    return out;
  }
  // Judged for every file before the first is written, so a refusal leaves nothing behind. A
  // `.varnignore` that cannot be read matters only to a patch that draws sealed content.
  const std::vector<std::filesystem::path> trees =
      working_trees_over_store(workspace.root, workspace.layout);
  for (const PatchFile& file : *files) {
    const std::filesystem::path path = *directory / file.name;
    auto where = judge_written_destination(trees, workspace.layout.store_dir, path);
    if (where && where->kind == WrittenDestination::Kind::kSharedMetadata) {
      return std::unexpected(cli_error(fmt::format(
          "refusing to write {} inside the repository's `.varn` or `.git` directory: a patch "
          "must never replace the store's own files — write it outside the repository",
          cage_control_chars(path.string()))));
    }
    if (file.sealed_in_clear.empty()) continue;
    if (!where) return std::unexpected(cli_error(std::move(where.error())));
    if (where->kind != WrittenDestination::Kind::kCaptured) continue;
    std::string paths;
    for (const std::string& each : file.sealed_in_clear) {
      if (!paths.empty()) paths += ", ";
      paths += cage_control_chars(each);
    }
    return std::unexpected(cli_error(fmt::format(
        "refusing to write {} inside {}: it draws {} in the clear, content sealed narrower than "
        "internal, and the next capture would record the patch as `internal` content that every "
        "relay you push to can read — write it with `--stdout` to a file outside the repository, "
        "or where `.varnignore` excludes it",
        cage_control_chars(path.string()), captured_tree_phrase(*where), paths)));
  }
  for (const PatchFile& file : *files) {
    const std::filesystem::path path = *directory / file.name;
    // Plaintext of sealed content is its owner's alone on disk, whatever the umask: the patch
    // travels to the holders by the user's hand, not by the file's mode.
    const WrittenFileAccess access =
        file.sealed_in_clear.empty() ? WrittenFileAccess::kUsual : WrittenFileAccess::kOwnerOnly;
    if (auto written = replace_file_atomically(path, file.text, LinkAtPath::kReplace, access);
        !written) {
      return std::unexpected(cli_error(fmt::format("{}: {}", path.string(), written.error())));
    }
    out.text += path.string();
    out.text += '\n';
    if (file.sealed_in_clear.empty()) continue;
    std::string paths;
    for (const std::string& each : file.sealed_in_clear) {
      if (!paths.empty()) paths += ", ";
      paths += cage_control_chars(each);
    }
    out.sealed_notes.push_back(fmt::format(
        "{} holds restricted or embargoed content in the clear ({}) — written 0600, readable by "
        "you alone; hand it only to those the seal names",
        cage_control_chars(path.string()), paths));
  }
  return out;
}

}  // namespace varn::cli
