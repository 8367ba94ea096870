/*
 * Both hooks have empty bodies, so the verb word is dropped.
 */
#include "varn-cli/telemetry_seam.hpp"

namespace varn::cli {

void telemetry_log_verb(std::string_view) {}

void telemetry_after_verb() {}

}  // namespace varn::cli
