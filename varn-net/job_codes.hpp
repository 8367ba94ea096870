#pragma once
// The codes runner routes carry for jobs: the tree a step judges (Trigger), the kind of work
// (StepKind), the kinds a runner may claim (JobKinds) and the lowest trust a runner runs
// (TrustFloor). Their names and the verdict names built from them are the pipelines' (varn-work).

#include <cstdint>

namespace varn::net {

enum class Trigger : std::uint8_t { kChange = 0, kMain = 1 };
enum class StepKind : std::uint8_t { kCheck = 0, kRun = 1 };
enum class TrustFloor : std::uint8_t { kLanded = 0, kMembers = 1, kAnyone = 2 };

// A set of step kinds in one byte: bit 0 `check`, bit 1 `run`. Only 0 to 3 are valid; a reader
// of outside bytes checks that before it builds one.
struct JobKinds {
  std::uint8_t bits = 0;
  bool operator==(const JobKinds&) const = default;
};

inline constexpr std::uint8_t kJobKindsMax = 3;

inline JobKinds job_kinds_add(JobKinds kinds, StepKind kind) {
  return JobKinds{static_cast<std::uint8_t>(kinds.bits | (1u << static_cast<unsigned>(kind)))};
}
inline bool job_kinds_has(JobKinds kinds, StepKind kind) {
  return (kinds.bits & (1u << static_cast<unsigned>(kind))) != 0;
}

}  // namespace varn::net
