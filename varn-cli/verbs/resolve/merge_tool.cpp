#include "varn-cli/verbs/resolve/merge_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/resolve/attribute_visibility.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/tree/scratch_dirs.hpp"
#include "varn-work/tree/tree_read.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

// Distinct scratch names for the calls of one process.
std::atomic<std::uint64_t> merge_tool_scratch_counter{0};

struct MergeToolPreset {
  std::string_view word;
  std::string_view command;
};
constexpr std::array<MergeToolPreset, 4> kMergeToolPresets{{
    {"code", "code --wait --merge $REMOTE $LOCAL $BASE $MERGED"},
    {"idea", "idea merge $LOCAL $REMOTE $BASE $MERGED"},
    {"vimdiff", "vimdiff $LOCAL $BASE $REMOTE $MERGED"},
    {"kaleidoscope",
     "ksdiff --merge --output $MERGED --base $BASE -- $LOCAL --snapshot $REMOTE --snapshot"},
}};

// Placeholder, the variable naming its file, and the file's name in the scratch directory.
struct MergeToolSide {
  std::string_view placeholder;
  std::string_view variable;
  std::string_view file;
};
constexpr std::array<MergeToolSide, 4> kMergeToolSides{{
    {"$BASE", "VARN_BASE", "base"},
    {"$LOCAL", "VARN_OURS", "ours"},
    {"$REMOTE", "VARN_THEIRS", "theirs"},
    {"$MERGED", "VARN_OUTPUT", "output"},
}};

__extension__ typedef unsigned __int128 MergeToolNanos;

std::string merge_tool_decimal(MergeToolNanos value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Nanoseconds since the Unix epoch; 0 for a clock set before it.
MergeToolNanos merge_tool_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<MergeToolNanos>(nanos);
}

std::string merge_tool_os_text(int error) {
  return std::system_category().message(error);
}

// Interrupt, quit, hang-up and termination are ignored from the moment decrypted sides reach the
// disk until they are gone again: the tool (which gets them back at their default action) ends,
// and the cleanup still runs instead of leaving plaintext behind for the next run to find.
class MergeToolInterruptShield {
 public:
  MergeToolInterruptShield() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      saved_[i] = ::sigaction(kSignals[i], &ignore, &old_[i]) == 0;
    }
  }
  ~MergeToolInterruptShield() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (saved_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
  }
  MergeToolInterruptShield(const MergeToolInterruptShield&) = delete;
  MergeToolInterruptShield& operator=(const MergeToolInterruptShield&) = delete;

  // The signals the tool must get back at their default action: those the program did not
  // ignore itself before the shield went up.
  std::vector<int> child_defaults() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (!saved_[i] || old_[i].sa_handler != SIG_IGN) out.push_back(kSignals[i]);
    }
    return out;
  }

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  std::array<struct sigaction, kSignals.size()> old_{};
  std::array<bool, kSignals.size()> saved_{};
};

constexpr std::string_view kMergeToolScratchRoot = "resolve-scratch";
// The prefix, then the process id, the counter and the clock reading in decimal, split by "-".
constexpr ScratchNaming kMergeToolScratchNaming{.prefix = "varn-resolve-", .fields = 3};

// Removes the scratch directory with everything in it when the run ends, whichever way.
class MergeToolScratch {
 public:
  explicit MergeToolScratch(fs::path dir) : dir_(std::move(dir)) {}
  ~MergeToolScratch() { (void)remove_scratch_dir(dir_); }
  MergeToolScratch(const MergeToolScratch&) = delete;
  MergeToolScratch& operator=(const MergeToolScratch&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Created only when nothing is at the path (a link included), readable by the owner alone.
std::expected<void, std::string> merge_tool_write_private(const fs::path& file,
                                                          codec::ByteView bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(merge_tool_os_text(errno));
  const auto failed = [fd](int error) {
    ::close(fd);
    return std::unexpected(merge_tool_os_text(error));
  };
  // The mode asked for at creation is narrowed by the umask; the tool must be able to write.
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(merge_tool_os_text(errno));
  return {};
}

// The side's plaintext, or the refusal that names it.
std::expected<codec::Bytes, CliError> merge_tool_side(Workspace& workspace, std::string_view label,
                                                      const codec::Oid& address) {
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto content = core::read_content(view, address, workspace.identity_name);
  if (content) return std::move(*content);
  const codec::CodecErrorKind kind = content.error().kind();
  if (kind == codec::CodecErrorKind::Unauthorized || kind == codec::CodecErrorKind::Embargoed) {
    return std::unexpected(cli_error(fmt::format("cannot open {} — request a grant first", label)));
  }
  return std::unexpected(cli_error(
      fmt::format("cannot open {}: {}", label, codec::codec_error_display(content.error()))));
}

std::optional<std::string> merge_tool_policy_note(const Workspace& workspace,
                                                  const core::ConflictRecord& conflict) {
  const auto ours = workspace.engine.object_visibility_of(conflict.ours);
  const auto theirs = workspace.engine.object_visibility_of(conflict.theirs);
  if (!ours || !theirs || ours->tier() == theirs->tier()) return std::nullopt;
  return fmt::format(
      "ours and theirs were sealed under different visibility policies ({} vs {}) — the "
      "resolution is sealed under this path's `.varnattributes` policy",
      tier_word(*ours), tier_word(*theirs));
}

}  // namespace

fs::path merge_tool_scratch_root(const fs::path& store_dir) {
  return store_dir / kMergeToolScratchRoot;
}

std::expected<core::SweepResult, std::string> sweep_merge_tool_scratch(const fs::path& store_dir,
                                                                       bool dry_run) {
  return sweep_ended_scratch(merge_tool_scratch_root(store_dir), kMergeToolScratchNaming, dry_run);
}

std::string merge_tool_command(std::string_view tool) {
  for (const MergeToolPreset& preset : kMergeToolPresets) {
    if (preset.word == tool) return std::string(preset.command);
  }
  return std::string(tool);
}

std::string expand_merge_tool_placeholders(std::string_view command) {
  std::string text(command);
  for (const MergeToolSide& side : kMergeToolSides) {
    const std::string replacement = fmt::format("\"${}\"", side.variable);
    std::size_t at = 0;
    while ((at = text.find(side.placeholder, at)) != std::string::npos) {
      text.replace(at, side.placeholder.size(), replacement);
      at += replacement.size();
    }
  }
  return text;
}

std::expected<MergeToolOutcome, CliError> run_merge_tool(const Spawner& spawner,
                                                         Workspace& workspace,
                                                         std::string_view path,
                                                         std::string_view tool,
                                                         const Allowances& allowances) {
  // The tool may run anywhere: its files are named by absolute paths.
  std::error_code absolute_error;
  fs::path temp =
      fs::absolute(merge_tool_scratch_root(workspace.store_dir), absolute_error).lexically_normal();
  if (absolute_error) temp = merge_tool_scratch_root(workspace.store_dir);
  const std::string pid = std::to_string(::getpid());
  const std::string nanos = merge_tool_decimal(merge_tool_clock_nanos());

  const auto found = workspace.engine.conflicts.find(std::string(path));
  if (found == workspace.engine.conflicts.end()) {
    return std::unexpected(
        cli_error(fmt::format("no conflict at {} — run `varn conflicts` to list them", path)));
  }
  const core::ConflictRecord conflict = found->second;
  auto ours = merge_tool_side(workspace, "ours", conflict.ours);
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = merge_tool_side(workspace, "theirs", conflict.theirs);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  codec::Bytes base;
  if (conflict.base) {
    auto read = merge_tool_side(workspace, "base", *conflict.base);
    if (!read) return std::unexpected(std::move(read.error()));
    base = std::move(*read);
  }
  std::optional<std::string> note = merge_tool_policy_note(workspace, conflict);
  // A policy file that cannot decide the path refuses now, before the user's merge work, rather
  // than after it; the file is read again once the tool has run, as it stands then.
  if (auto policy = path_visibility_from_attributes(workspace, path); !policy) {
    return std::unexpected(std::move(policy.error()));
  }

  // What runs killed outright left behind goes first; a failure here is no reason to refuse
  // this run, and `varn gc` reports it.
  (void)sweep_merge_tool_scratch(workspace.store_dir, false);
  if (const std::error_code made =
          core::make_private_directory(temp, core::ExistingDirectory::kTake);
      made) {
    return std::unexpected(
        cli_error(fmt::format("create scratch dir {}: {}", display_path(temp), made.message())));
  }

  const MergeToolInterruptShield shield;
  // Never a directory someone else made: a name already taken moves on to the next one.
  auto made_dir = create_scratch_leaf(temp, [&] {
    return fmt::format("{}{}-{}-{}", kMergeToolScratchNaming.prefix, pid,
                       merge_tool_scratch_counter.fetch_add(1), nanos);
  });
  if (!made_dir) {
    return std::unexpected(
        cli_error(fmt::format("create scratch dir {}: {}", display_path(made_dir.error().path),
                              made_dir.error().error.message())));
  }
  const MergeToolScratch scratch(*made_dir);
  const fs::path& dir = scratch.dir();

  const std::array<const codec::Bytes*, 4> contents{&base, &*ours, &*theirs, nullptr};
  ProcessSpec spec("/bin/sh");
  for (std::size_t i = 0; i < kMergeToolSides.size(); ++i) {
    const MergeToolSide& side = kMergeToolSides[i];
    const fs::path file = dir / side.file;
    const codec::Bytes empty;
    if (auto written = merge_tool_write_private(file, contents[i] ? *contents[i] : empty);
        !written) {
      return std::unexpected(
          cli_error(fmt::format("write {} temp: {}", side.file, written.error())));
    }
    spec.env_var(std::string(side.variable), file.string());
  }

  const std::string expanded = expand_merge_tool_placeholders(merge_tool_command(tool));
  spec.arg("-c").arg(expanded);
  spec.default_signals = shield.child_defaults();
  auto status = spawner.run_inherited(spec);
  if (!status) {
    return std::unexpected(
        cli_error(fmt::format("cannot execute merge tool `{}`: {}", expanded, status.error())));
  }
  if (!status->success) {
    const std::int32_t shown =
        status->code ? *status->code : (status->signal ? 128 + *status->signal : -1);
    return std::unexpected(cli_error(
        fmt::format("merge tool exited with status {} — conflict left unresolved", shown)));
  }

  // The output is read without following a link: a tool that links $MERGED to another file
  // (a restricted path of the tree, a system file) would otherwise record that file's bytes here.
  auto read = read_file_no_follow(dir, "output", core::kNoReadBound);
  if (!read) {
    return std::unexpected(
        cli_error(fmt::format("read merged output: {}", read.error().message())));
  }
  switch (read->shape) {
    case NoFollowRead::Shape::kRegular:
      break;
    case NoFollowRead::Shape::kMissing:
      return std::unexpected(cli_error(
          fmt::format("read merged output: {}",
                      std::make_error_code(std::errc::no_such_file_or_directory).message())));
    case NoFollowRead::Shape::kLink:
      return std::unexpected(cli_error(
          "merge tool left a symbolic link as the output ($MERGED / $VARN_OUTPUT), which is "
          "never followed — the tool must write the merged text into that file; conflict left "
          "unresolved"));
    case NoFollowRead::Shape::kNotRegular:
    case NoFollowRead::Shape::kTooLarge:
      return std::unexpected(cli_error("read merged output: not a regular file"));
  }
  const codec::Bytes& merged = read->bytes;
  if (merged.empty()) {
    return std::unexpected(
        cli_error("merge tool wrote nothing to the output ($MERGED / $VARN_OUTPUT) — conflict "
                  "left unresolved"));
  }

  auto visibility = path_visibility_from_attributes(workspace, path);
  if (!visibility) return std::unexpected(std::move(visibility.error()));
  auto written = write_resolution(workspace, path, merged, *visibility, allowances,
                                  fmt::format("resolve {} (--tool)", path));
  if (!written) return std::unexpected(std::move(written.error()));
  return MergeToolOutcome{std::move(*written), std::move(note)};
}

}  // namespace varn::cli
