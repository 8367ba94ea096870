#pragma once
// The telemetry hooks the dispatcher and the repository opener call. Telemetry is off unless the
// user turns it on, and this build carries no telemetry yet, so they do nothing; they never fail
// a verb or change its status.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace varn::work {

// Records the verb word in the local verb log (called before the handler runs).
void telemetry_log_verb(std::string_view verb);

// Runs once after every road of the dispatcher, before the process exits.
void telemetry_after_verb();

// Whether a repository-open timing record is due; never when there is no telemetry directory.
bool last_open_due();

// Writes the repository-open timing record; its failures never reach the verb.
void record_repo_open_timing(std::chrono::nanoseconds elapsed, std::size_t version_count);

}  // namespace varn::work
