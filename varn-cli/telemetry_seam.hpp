#pragma once
// The two telemetry hooks the dispatcher calls around every verb. Telemetry is off unless the
// user turns it on, and this build carries no telemetry yet, so both do nothing; they never
// fail a verb or change its status.

#include <string_view>

namespace varn::cli {

// Records the verb word in the local verb log (called before the handler runs).
void telemetry_log_verb(std::string_view verb);

// Runs once after every road of the dispatcher, before the process exits.
void telemetry_after_verb();

}  // namespace varn::cli
