#pragma once
// Keeping the seek cache home in check: listing its positions, planning which go by age and,
// oldest first, by a byte cap, and removing them. A position another invocation is refreshing
// right now is never removed, nor one without a readable record by the cap, nor the one this
// invocation just refreshed. `varn seek --gc` reports the plan; every question that refreshed a
// position sweeps to the cap afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/seek/seek_target.hpp"

namespace varn::work {

enum class CachePositionKind : std::uint8_t { kGit, kVarn };

struct CachePositionEntry {
  std::optional<std::uint64_t> refreshed;  // the record's time; none without a readable record
  std::filesystem::path path;              // canonical when that could be computed
  std::string target = "-";                // the URL as shown (password masked), or "-"
  std::uint64_t size = 0;
  CachePositionKind kind = CachePositionKind::kGit;
  bool busy = false;
};

struct SweepEntry {
  enum class Action : std::uint8_t { kKeep, kRemoveByAge, kRemoveByCap };
  CachePositionEntry entry;
  Action action = Action::kKeep;
  std::optional<std::string> failure;  // why a planned removal failed

  bool removes() const { return action != Action::kKeep; }
  bool stands() const { return !removes() || failure.has_value(); }
};

// The bytes of every regular file under the directory; links are neither followed nor counted,
// and what cannot be read counts 0.
std::uint64_t directory_size(const std::filesystem::path& dir);

// Appends the positions found under a kind's base, at any depth, without entering a position or
// following a link.
void walk_cache_positions(const std::filesystem::path& dir, CachePositionKind kind,
                          std::uint64_t now, bool look_up_targets,
                          std::vector<CachePositionEntry>& out);
// The git positions, then the host positions, sorted by path component by component.
std::vector<CachePositionEntry> list_cache_positions(const std::filesystem::path& home,
                                                     std::uint64_t now, bool look_up_targets);

// The age step (none: no age limit; 0 removes all but busy and just-refreshed), then the cap
// step (0: none), which removes the oldest recorded, idle positions while the kept total is over.
std::vector<SweepEntry> plan_cache_sweep(
    std::span<const CachePositionEntry> entries, std::uint64_t now,
    std::optional<std::uint64_t> age_limit, std::uint64_t cap,
    const std::optional<std::filesystem::path>& just_refreshed);

// Removes every planned position, recording a failure and going on.
void carry_out_sweep(std::vector<SweepEntry>& entries);

struct SweepTotals {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::uint64_t removed = 0;
};
SweepTotals sweep_totals(std::span<const SweepEntry> entries);

// After a question that refreshed its target's cache position: sweeps the home down to the cap,
// never removing that position, and says so on standard error. Nothing happens for a local target,
// an answer from inside the fresh window, or a cap of 0.
std::expected<void, CliError> sweep_cache_to_cap(const SeekTarget& target, std::uint64_t cap);

// The note the automatic sweep writes (without its line feed).
std::string cap_sweep_note(std::uint64_t cap, std::span<const SweepEntry> entries);

}  // namespace varn::work
