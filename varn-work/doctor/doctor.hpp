#pragma once
// The doctor/ folder: the read-only setup self-check behind `varn doctor`. Ten checks of the store
// around the current directory and of the user's global setup, each ending in ok, info or a
// failure with its fix, and the report that lists them. Nothing here writes. It includes
// base/, position/, settings/, telemetry/ and text/.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::work {

struct DoctorCheck {
  enum class Status { kOk, kInfo, kFail };
  std::string_view name;
  Status status = Status::kOk;
  std::string detail;
  std::string fix;  // kFail only
  bool operator==(const DoctorCheck&) const = default;
};

struct DoctorRepo {
  std::filesystem::path store_dir;
  // "repo: {} (found from {})" when the root lies above the start.
  std::optional<std::string> note;
};

// The repository at or above `start`, opened in the mode that lets a body-deferred position open
// (doctor only describes it); the opener's text when there is none or it is damaged.
std::expected<DoctorRepo, std::string> find_doctor_repo(const std::filesystem::path& start);

// The ten checks in their fixed order. `global_config` is the global configuration file, none
// when the environment names no configuration folder (the fallback path is never read).
std::vector<DoctorCheck> doctor_checks(const std::filesystem::path& store_dir,
                                       const std::optional<std::filesystem::path>& global_config);

std::size_t failed_check_count(std::span<const DoctorCheck> checks);

std::string render_doctor_report(std::span<const DoctorCheck> checks);

}  // namespace varn::work
