#pragma once
// What `pull` and `fetch` share around their passes: the opening (found-from note, the unlock
// notes of a locked custody) and the lines both print after their rows.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Opens the repository of the current directory with graph and objects, custody allowed to stay
// locked; prints the found-from note and, when locked, the unlock notes on standard error.
std::expected<Workspace, CliError> open_for_sync_verb();

// Refuses while a bisect session is in progress, `verb` naming the verb: its checked-out change
// is what the tree shows, so a capture would record that older tree as the user's work, reverting
// every change after it.
std::expected<void, CliError> refuse_while_bisecting(const Workspace& workspace,
                                                     std::string_view verb);

// "{n} path(s) on disk still show pre-pull content; …" with a line feed.
std::string stale_disk_line(std::size_t count);
// "{n} referenced object(s) did not arrive — …" with a line feed.
std::string missing_objects_line(std::size_t count);
// "{n} referenced object(s) did not arrive because they were burned — …" with a line feed.
std::string burned_at_source_line(std::size_t count);
// The note a locked pull or fetch closes with, `verb` naming it; ends with a line feed.
std::string locked_sync_note(std::string_view verb);

}  // namespace varn::work
