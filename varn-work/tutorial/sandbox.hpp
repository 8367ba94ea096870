#pragma once
// The tutorial's throwaway directory in the system's temporary directory: made private to this
// user before anything is written into it, kept alive by a heartbeat file, taken away on every way
// out, and reaped by a later run when a killed run left it behind. Also the texts a demo command is
// shown with. This folder includes only the services' base, tree, pipeline and policy folders.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

inline constexpr std::string_view kTutorialSandboxPrefix = "varn-tutorial-";
// A heartbeat older than this marks a sandbox whose run was killed.
inline constexpr std::chrono::seconds kTutorialStaleAge{3600};

// Where the tutorial's text goes (standard output in a real run).
using TutorialPrint = std::function<void(std::string_view)>;

// The sandbox root of the run with process id `pid` inside `temp_dir`.
std::filesystem::path tutorial_sandbox_root(const std::filesystem::path& temp_dir, pid_t pid);

// Makes the root afresh, owner-only and never through a link. A leftover of an earlier process
// with the same id is removed first, but only when it is a real directory of this user: anything
// else planted at the path makes the creation fail rather than hand the demo keys to its owner.
std::expected<void, CliError> create_sandbox_root(const std::filesystem::path& root);

// Writes "live\n" to the root's heartbeat file; a failure is ignored.
void touch_heartbeat(const std::filesystem::path& root);

// Removes, under `temp_dir`, every sandbox of this user whose heartbeat (else the directory's own
// time) is more than an hour older than `now`. Only real directories owned by this user are
// judged; links and anything else are left alone, and every failure is passed over.
void reap_stale_sandboxes(const std::filesystem::path& temp_dir,
                          std::chrono::system_clock::time_point now);

// The word as typed, in double quotes when it holds a space.
std::string quote_arg(std::string_view word);
// The words passed through quote_arg, joined by single spaces.
std::string shown_command(std::span<const std::string> words);
// "    " then the label right-aligned in five columns, " $ varn ", the shown command and a line
// feed, so the dollar signs of alice's and bob's commands stand in one column.
std::string step_echo_line(std::string_view label, std::string_view shown);
// Each line of the text as six spaces, the line and a line feed (a carriage return before a line
// feed dropped; a final line feed adds no empty line).
std::string indented_step_lines(std::string_view text);

// Shows the file's name and its lines, then writes it (never through a link).
std::expected<void, CliError> write_demo_file(const std::filesystem::path& path,
                                              std::string_view content, const TutorialPrint& print);

// What removing a tree does, so the retries and their messages can be watched without a disk
// that fails on cue.
struct TreeRemovalOps {
  // Removes the tree; "not found" is no failure.
  std::function<std::error_code(const std::filesystem::path&)> remove;
  // Whether the path still exists, or why that could not be told.
  std::function<std::expected<bool, std::error_code>(const std::filesystem::path&)> exists;
  // The pause before the second and third attempt.
  std::function<void()> pause;
};
TreeRemovalOps os_tree_removal();

// Up to three attempts at removing the tree; the text the interrupt handler prints: the success
// line, or the failure line naming the last attempt's reason.
std::string remove_tree_with_retries(const std::filesystem::path& root,
                                     const TreeRemovalOps& ops = os_tree_removal());

}  // namespace varn::work
