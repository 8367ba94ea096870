/*
 * Creates, keeps alive, reaps and removes the directory a tutorial run works in, and formats the
 * text it shows. touch_heartbeat refreshes the time that reap_stale_sandboxes compares with its
 * `now`. Creation and reaping call remove_scratch_dir only on a path that lstat shows to be a real
 * directory of this user. The removal with retries takes its disk calls as functions, so they can
 * be replaced.
 */
#include "varn-work/tutorial/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "varn-core/store/atomic_file.hpp"
#include "varn-work/tree/scratch_dirs.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Must be called straight after the failing call, before another one can overwrite errno.
std::error_code sandbox_errno() {
  return {errno, std::generic_category()};
}

// A real directory (judged without following a link) that this user owns.
bool sandbox_is_own_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::chrono::system_clock::time_point> sandbox_modified(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

fs::path tutorial_sandbox_root(const fs::path& temp_dir, pid_t pid) {
  return temp_dir / fmt::format("{}{}", kTutorialSandboxPrefix, pid);
}

std::expected<void, CliError> create_sandbox_root(const fs::path& root) {
  if (sandbox_is_own_directory(root)) (void)remove_scratch_dir(root);
  std::error_code parents;
  // The error is not looked at: without its parent, the mkdir below fails too, and that error is
  // the one reported.
  fs::create_directories(root.parent_path(), parents);
  const auto refused = [&](std::error_code error) {
    return std::unexpected(
        cli_error(fmt::format("could not create {}: {}", root.string(), error.message())));
  };
  // Unlike create_directories, mkdir fails on an existing entry, a link included, so success means
  // this call made the directory. Giving the mode here leaves no moment when others could enter.
  if (::mkdir(root.c_str(), 0700) != 0) return refused(sandbox_errno());
  // A umask may have taken the owner's own bits.
  if (::chmod(root.c_str(), 0700) != 0) {
    // Saved before rmdir, which may change errno.
    const std::error_code error = sandbox_errno();
    (void)::rmdir(root.c_str());
    return refused(error);
  }
  return {};
}

void touch_heartbeat(const fs::path& root) {
  (void)core::write_in_place(root / "heartbeat", std::string_view("live\n"));
}

void reap_stale_sandboxes(const fs::path& temp_dir, std::chrono::system_clock::time_point now) {
  std::error_code error;
  // A listing error ends the loop; a directory that cannot be opened gives the end iterator at
  // once.
  for (fs::directory_iterator it(temp_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kTutorialSandboxPrefix)) continue;
    if (!sandbox_is_own_directory(entry)) continue;
    std::optional<std::chrono::system_clock::time_point> beat =
        sandbox_modified(entry / "heartbeat");
    // A run killed before its first heartbeat has only the directory's own time to go by.
    if (!beat) beat = sandbox_modified(entry);
    // A time ahead of `now` would give a negative age, so such an entry is kept. The limit below
    // is exclusive: an age of exactly 3600 s stays, 3601 s goes.
    if (!beat || *beat > now) continue;
    if (now - *beat > kTutorialStaleAge) (void)remove_scratch_dir(entry);
  }
}

std::string quote_arg(std::string_view word) {
  if (word.find(' ') == std::string_view::npos) return std::string(word);
  return fmt::format("\"{}\"", word);
}

std::string shown_command(std::span<const std::string> words) {
  std::string shown;
  for (const std::string& word : words) {
    if (!shown.empty()) shown += ' ';
    shown += quote_arg(word);
  }
  return shown;
}

std::string step_echo_line(std::string_view label, std::string_view shown) {
  return fmt::format("    {:>5} $ varn {}\n", label, shown);
}

std::string indented_step_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With no line feed left, `end` is npos and substr takes the rest. A carriage return is
    // dropped only before a line feed, so one at the very end of the text is kept.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += fmt::format("      {}\n", line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

std::expected<void, CliError> write_demo_file(const fs::path& path, std::string_view content,
                                              const TutorialPrint& print) {
  // Shown before the write, so the lines have already been printed when a write fails.
  print(fmt::format("    + {}\n", path.filename().string()));
  print(indented_step_lines(content));
  if (auto written = core::write_in_place(path, content); !written) {
    return std::unexpected(
        cli_error(fmt::format("could not write {}: {}", path.string(), written.error().message())));
  }
  return {};
}

TreeRemovalOps os_tree_removal() {
  return TreeRemovalOps{
      .remove = [](const fs::path& root) { return remove_scratch_dir(root); },
      .exists = [](const fs::path& root) -> std::expected<bool, std::error_code> {
        struct stat st {};
        if (::lstat(root.c_str(), &st) == 0) return true;
        // Only ENOENT proves the path is gone; another error, such as a parent that cannot be
        // searched, is passed on as not known.
        if (errno == ENOENT) return false;
        return std::unexpected(sandbox_errno());
      },
      .pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }};
}

std::string remove_tree_with_retries(const fs::path& root, const TreeRemovalOps& ops) {
  std::string reason;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) ops.pause();
    // Not found goes on to the exists check just as a success does; another error skips the check
    // and uses up the attempt.
    if (const std::error_code failed = ops.remove(root);
        failed && failed != std::errc::no_such_file_or_directory) {
      reason = failed.message();
      continue;
    }
    const auto there = ops.exists(root);
    if (!there) {
      reason = fmt::format("the removal reported success and the path could not be read ({})",
                           there.error().message());
      continue;
    }
    if (*there) {
      reason = "the removal reported success and the path is still there";
      continue;
    }
    return fmt::format("\n{}{}", "interrupted — removed ", root.string());
  }
  return fmt::format(
      "\n{}{} ({}); that tree is where the demo keys and the decrypted .env live, and a later run "
      "reaps it",
      "interrupted — could not remove ", root.string(), reason);
}

}  // namespace varn::work
