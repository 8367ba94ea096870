#include "varn-work/seek/seek_sweep.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "varn-codec/path_order.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/settings/repo_discovery.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

int seek_sweep_compare(const fs::path& a, const fs::path& b) {
  return codec::compare_paths(a.generic_string(), b.generic_string());
}

fs::path seek_sweep_canonical(const fs::path& path) {
  auto canonical = canonical_start_dir(path);
  return canonical ? *canonical : path;
}

// A directory seen as itself, never through a link.
bool seek_sweep_is_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool seek_sweep_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string seek_sweep_varn_target(const fs::path& position) {
  auto bytes = core::read_short_state_file(position / ".varn" / "config");
  if (!bytes) return "-";
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!codec::is_valid_utf8(text)) return "-";
  const codec::KeyValues values = codec::parse_key_values(text);
  const auto origin = values.find("origin");
  if (origin == values.end()) return "-";
  return seek_shown_url(origin->second);
}

std::string seek_sweep_git_target(const fs::path& position) {
  auto library = core::git_library();
  if (!library) return "-";
  const core::GitLibrary& git = **library;
  git_repository* opened = nullptr;
  if (git.repository_open_bare(&opened, position.c_str()) != 0) return "-";
  const core::GitRepository repository(opened);
  // One key read from a snapshot: a remote lookup would walk the config with patterns.
  git_config* snapshot = nullptr;
  if (git.repository_config_snapshot(&snapshot, repository.get()) != 0) return "-";
  const core::GitConfig config(snapshot);
  const char* url = nullptr;
  if (git.config_get_string(&url, config.get(), "remote.origin.url") != 0 || url == nullptr) {
    return "-";
  }
  return seek_shown_url(url);
}

}  // namespace

std::uint64_t directory_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      total += directory_size(it->path());
    }
  }
  return total;
}

void walk_cache_positions(const fs::path& dir, CachePositionKind kind, std::uint64_t now,
                          bool look_up_targets, std::vector<CachePositionEntry>& out) {
  const std::string_view leaf = kind == CachePositionKind::kGit ? kSeekGitLeaf : kSeekVarnLeaf;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    if (!seek_sweep_is_directory(path)) continue;
    const bool position =
        path.filename() == leaf &&
        seek_sweep_exists(path / (kind == CachePositionKind::kGit ? "HEAD" : ".varn"));
    if (!position) {
      walk_cache_positions(path, kind, now, look_up_targets, out);
      continue;
    }
    const fs::path markers = kind == CachePositionKind::kGit ? path : path / ".varn";
    CachePositionEntry entry;
    entry.kind = kind;
    if (look_up_targets) {
      entry.target = kind == CachePositionKind::kGit ? seek_sweep_git_target(path)
                                                     : seek_sweep_varn_target(path);
    }
    entry.busy = marker_is_live(markers / kSeekRefreshingMarkerName, now);
    entry.path = seek_sweep_canonical(path);
    entry.size = directory_size(path);
    if (const auto record = read_refresh_record(markers / kSeekRefreshRecordName)) {
      entry.refreshed = record->time;
    }
    out.push_back(std::move(entry));
  }
}

std::vector<CachePositionEntry> list_cache_positions(const fs::path& home, std::uint64_t now,
                                                     bool look_up_targets) {
  std::vector<CachePositionEntry> entries;
  walk_cache_positions(home / kSeekGitLeaf, CachePositionKind::kGit, now, look_up_targets, entries);
  walk_cache_positions(home / kSeekVarnLeaf, CachePositionKind::kVarn, now, look_up_targets,
                       entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CachePositionEntry& a, const CachePositionEntry& b) {
                     return seek_sweep_compare(a.path, b.path) < 0;
                   });
  return entries;
}

std::vector<SweepEntry> plan_cache_sweep(std::span<const CachePositionEntry> entries,
                                         std::uint64_t now, std::optional<std::uint64_t> age_limit,
                                         std::uint64_t cap,
                                         const std::optional<fs::path>& just_refreshed) {
  const auto is_just_refreshed = [&](const CachePositionEntry& entry) {
    return just_refreshed && seek_sweep_compare(entry.path, *just_refreshed) == 0;
  };
  std::vector<SweepEntry> plan;
  plan.reserve(entries.size());
  for (const CachePositionEntry& entry : entries) {
    SweepEntry planned{entry, SweepEntry::Action::kKeep, std::nullopt};
    if (!entry.busy && !is_just_refreshed(entry) && age_limit) {
      if (*age_limit == 0) {
        planned.action = SweepEntry::Action::kRemoveByAge;
      } else if (entry.refreshed) {
        const std::uint64_t age = *entry.refreshed > now ? 0 : now - *entry.refreshed;
        if (age > *age_limit) planned.action = SweepEntry::Action::kRemoveByAge;
      }
    }
    plan.push_back(std::move(planned));
  }
  if (cap == 0) return plan;

  std::uint64_t kept = 0;
  std::vector<SweepEntry*> candidates;
  for (SweepEntry& planned : plan) {
    if (planned.removes()) continue;
    kept += planned.entry.size;
    if (planned.entry.refreshed && !planned.entry.busy && !is_just_refreshed(planned.entry)) {
      candidates.push_back(&planned);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SweepEntry* a, const SweepEntry* b) {
                     if (*a->entry.refreshed != *b->entry.refreshed) {
                       return *a->entry.refreshed < *b->entry.refreshed;
                     }
                     return seek_sweep_compare(a->entry.path, b->entry.path) < 0;
                   });
  for (SweepEntry* candidate : candidates) {
    if (kept <= cap) break;
    candidate->action = SweepEntry::Action::kRemoveByCap;
    kept -= candidate->entry.size;
  }
  return plan;
}

void carry_out_sweep(std::vector<SweepEntry>& entries) {
  for (SweepEntry& planned : entries) {
    if (!planned.removes()) continue;
    std::error_code ec;
    // remove_all removes a link it meets, never what it points to.
    fs::remove_all(planned.entry.path, ec);
    if (ec) planned.failure = ec.message();
  }
}

SweepTotals sweep_totals(std::span<const SweepEntry> entries) {
  SweepTotals totals;
  for (const SweepEntry& planned : entries) {
    totals.before += planned.entry.size;
    if (planned.stands()) {
      totals.after += planned.entry.size;
    } else {
      ++totals.removed;
    }
  }
  return totals;
}

std::string cap_sweep_note(std::uint64_t cap, std::span<const SweepEntry> entries) {
  const SweepTotals totals = sweep_totals(entries);
  const std::string over =
      totals.after > cap ? " (still over: what stands is the position just refreshed, busy, or "
                           "without a record, and the cap removes none of those)"
                         : "";
  std::vector<std::string> failed;
  for (const SweepEntry& planned : entries) {
    if (planned.failure) {
      failed.push_back(fmt::format("{}: {}", display_path(planned.entry.path), *planned.failure));
    }
  }
  const std::string failures =
      failed.empty() ? "" : fmt::format("; could not remove {}", fmt::join(failed, ", "));
  return fmt::format(
      "note: the seek cache home held {} bytes against a cap of {}; removed {} position(s), "
      "oldest first, now {} bytes{}{} — `varn seek --gc` lists what stands, {} moves the cap",
      totals.before, cap, totals.removed, totals.after, over, failures, "VARN_SEEK_CACHE_CAP");
}

std::expected<void, CliError> sweep_cache_to_cap(const SeekTarget& target, std::uint64_t cap) {
  if (cap == 0 || target.freshness.kind == Freshness::Kind::kFromCache) return {};
  std::optional<fs::path> refreshed;
  if (target.name.kind == SeekTargetKind::kGitRemote && target.git_cache) {
    refreshed = target.git_cache->directory;
  } else if (target.name.kind == SeekTargetKind::kVarnRemote && target.workspace) {
    refreshed = target.workspace->root;
  }
  if (!refreshed) return {};
  const fs::path just_refreshed = seek_sweep_canonical(*refreshed);
  auto home = seek_cache_home();
  if (!home) return std::unexpected(std::move(home.error()));
  const std::uint64_t now = core::now_secs();
  const std::vector<CachePositionEntry> entries = list_cache_positions(*home, now, false);
  std::uint64_t total = 0;
  for (const CachePositionEntry& entry : entries) total += entry.size;
  if (total <= cap) return {};
  std::vector<SweepEntry> plan =
      plan_cache_sweep(entries, core::now_secs(), std::nullopt, cap, just_refreshed);
  carry_out_sweep(plan);
  write_stderr_line(cap_sweep_note(cap, plan));
  return {};
}

}  // namespace varn::work
