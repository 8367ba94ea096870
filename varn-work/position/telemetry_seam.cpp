/*
 * Empty telemetry hooks: they ignore their arguments, and no timing record is ever due.
 */
#include "varn-work/position/telemetry_seam.hpp"

namespace varn::work {

void telemetry_log_verb(std::string_view) {}

void telemetry_after_verb() {}

bool last_open_due() {
  return false;
}

void record_repo_open_timing(std::chrono::nanoseconds, std::size_t) {}

}  // namespace varn::work
