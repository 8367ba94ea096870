#pragma once
// Who a runner is and how it claims: its settings, read once per `runner once` or `runner serve`
// from a home file or from the same keys in the environment, and the options its flags give. The
// settings hold the runner's private key, so no refusal here ever echoes a key or a home line.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/keypair.hpp"
#include "varn-work/policy/job_kinds.hpp"

namespace varn::work {

struct RunnerSettings {
  std::string forge;  // the repo-scoped forge URL, trimmed
  std::string name;   // as written
  codec::IdentityKeypair keypair;
  JobKinds can;  // never empty
};

enum class LogMode : std::uint8_t { kForge = 0, kLocal = 1 };

struct RunnerOptions {
  std::uint32_t lease = 3600;
  TrustFloor floor = TrustFloor::kMembers;
  LogMode logs = LogMode::kForge;
};

inline constexpr std::string_view kRunnerKeyVar = "VARN_RUNNER_KEY";
inline constexpr std::string_view kRunnerPubkeyVar = "VARN_RUNNER_PUBKEY";
inline constexpr std::string_view kRunnerCanVar = "VARN_RUNNER_CAN";
inline constexpr std::string_view kRunnerForgeVar = "VARN_RUNNER_FORGE";
inline constexpr std::string_view kRunnerNameVar = "VARN_RUNNER_NAME";

// The value of a settings key, or none when it is absent (or, in the environment, not text).
using RunnerSettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The checks shared by the home file and the environment, in their order: key, public key, kinds,
// forge URL, name.
std::expected<RunnerSettings, std::string> runner_settings_from(const RunnerSettingLookup& lookup);
// The home file's text: a line that is neither blank, a "#" comment nor KEY=VALUE refuses by its
// number alone; a key given twice takes its later value.
std::expected<RunnerSettings, std::string> read_runner_home(std::string_view text);
std::expected<RunnerSettings, std::string> runner_settings_from_env();

// A step runs as the runner's user and could read the runner's memory or its starting
// environment through /proc: the process is made non-dumpable (which closes both to it), and,
// once the settings are read, every VARN_RUNNER_* variable's bytes are overwritten where they
// stand and the variable removed.
void keep_runner_memory_private();
void wipe_runner_environment();

std::optional<LogMode> parse_log_mode(std::string_view word);
std::string_view log_mode_name(LogMode mode);

// The longest lease and poll interval a runner accepts.
inline constexpr std::uint32_t kMaxRunnerSeconds = 86400;
// An optional "+" then decimal digits, from 1 to 86400; none for anything else.
std::optional<std::uint32_t> parse_runner_seconds(std::string_view text);

}  // namespace varn::work
