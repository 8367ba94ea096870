// `varn format-patch <selector|revset> [--stdout]`: recorded changes as text patches someone
// holding none of this repository's keys can read. Read-only: nothing is captured, persisted or
// logged. Content may be anyone's: a patch written to a terminal is caged, as all shown content
// is, while files and pipes get its bytes unchanged, which is what `apply-patch` reads.

#include <filesystem>
#include <optional>
#include <system_error>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/patch/patch_export.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult run_format_patch(const VerbArgs& args) {
  const std::optional<std::string> selection = args.first_positional();
  if (!selection) {
    return std::unexpected(cli_error("usage: varn format-patch <selector|revset> [--stdout]"));
  }
  const bool to_stdout = args.has_flag("--stdout");
  std::optional<std::filesystem::path> directory;
  if (!to_stdout) {
    std::error_code ec;
    directory = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(cli_error(ec.message()));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto emitted = emit_patch_files(*workspace, *selection, directory);
  if (!emitted) return std::unexpected(std::move(emitted.error()));
  std::optional<std::string> note;
  for (const std::string& line : emitted->sealed_notes) {
    note = note ? *note + "\n" + line : line;
  }
  if (to_stdout && identity::terminal::stdout_is_terminal()) {
    return text_outcome(cage_lines(emitted->text));
  }
  return text_outcome(std::move(emitted->text), std::move(note));
}

}  // namespace varn::cli::verbs
