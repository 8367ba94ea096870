/*
 * Opens the repository for a sync verb, guards it against a running bisect, and words the closing
 * lines. Opening writes its notes straight to standard error, whereas the line builders only
 * return text, line feed included, and leave printing to the caller. The guard needs the opened
 * workspace, so it comes after the opening and has to run before anything captures the tree.
 */
#include "varn-work/sync/sync_preamble.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "varn-identity/custody.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {

std::expected<Workspace, CliError> open_for_sync_verb() {
  auto workspace = open_repo_for_remote_verb();
  // Every failure to open carries the same "no_repo" code; only the message tells them apart.
  if (!workspace) return std::unexpected(cli_error(std::move(workspace.error()), "no_repo"));
  if (auto note = repo_found_note(workspace->root, workspace->found_from)) {
    write_stderr_line(*note);
  }
  // A locked custody is not an error here: the notes are written and the workspace is still
  // returned, so callers must check custody_lock themselves.
  if (workspace->custody_lock) {
    for (const std::string& line : identity::unlock_session_notes(
             workspace->custody_lock->wrong_env, workspace->custody_lock->note)) {
      write_stderr_line(line);
    }
  }
  return std::move(*workspace);
}

std::expected<void, CliError> refuse_while_bisecting(const Workspace& workspace,
                                                     std::string_view verb) {
  // No stored bisect state means no session, and the verb may go on.
  if (!load_bisect_state(workspace.layout)) return {};
  return std::unexpected(cli_error(
      fmt::format("a bisect is already in progress — `varn bisect reset` to end it first "
                  "(`varn {}` would capture the change the search checked out as your work)",
                  verb)));
}

// The count is printed as given, zero included, so the caller decides whether the line is needed.
std::string stale_disk_line(std::size_t count) {
  return fmt::format(
      "{} path(s) on disk still show pre-pull content; a capture keeps the pulled version(s), and "
      "an edit made before `varn surface` becomes a conflict for `varn resolve`\n",
      count);
}

std::string missing_objects_line(std::size_t count) {
  return fmt::format(
      "{} referenced object(s) did not arrive — withheld by the server, or the server predates "
      "address-answered wants; `varn pull --assume-nothing` forces a full negotiation if you "
      "believe it should have them\n",
      count);
}

std::string burned_at_source_line(std::size_t count) {
  return fmt::format(
      "{} referenced object(s) did not arrive because they were burned — the host no longer holds "
      "their bytes, and the signed burn request for each is held here for review (`varn purges`)\n",
      count);
}

std::string locked_sync_note(std::string_view verb) {
  // The arguments are numbered because {1} is the verb: "pull" reads "this pull filed the keys".
  // Reordering them would silently swap the phrases.
  return fmt::format(
      "{0}: this {1} filed the keys that arrived and opened nothing — the working tree was NOT "
      "written and no heads were folded. {2}, then `varn rehome` to materialize what arrived, "
      "and `varn converge` to fold the heads. ⚠ Run rehome BEFORE `varn converge`: it is the one "
      "that refuses over edits no change has recorded, which is exactly what a locked repo could "
      "not capture — and if it does refuse, STOP there and do what it says, because `converge` "
      "captures what it refused (#1963).\n",
      "custody is passphrase-locked", verb,
      "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)");
}

}  // namespace varn::work
