#pragma once
// The telemetry/ folder: the opt-in telemetry channel's local side. Its state is four keys of the
// global configuration and the spool, a `telemetry` folder beside the global file: the verb log,
// the last repository open's buckets and the report entries. It includes settings/ and base/.
//
// Telemetry is on exactly when `telemetry-id` holds a non-blank value. Every read and write of
// the spool is best effort: a failure leaves nothing half-written, says nothing and never fails
// a verb. Nothing here sends; the sender lives with the command line, which owns the report's
// forms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/plain_text.hpp"

namespace varn::work {

// The build's constants: the endpoint used when `telemetry-endpoint` names none (the CMake option
// VARN_TELEMETRY_ENDPOINT) and the compiler's target triple.
std::string_view default_telemetry_endpoint();
std::string_view telemetry_platform();

// The verb log rotates before an append would take it past this many bytes.
inline constexpr std::uint64_t kVerbsLogCap = 1024 * 1024;
// The spool keeps at most this many ".json" entries.
inline constexpr std::size_t kSpoolEntryCap = 30;

// The configuration folder joined with `varn/telemetry`; none without a configuration folder.
std::optional<std::filesystem::path> telemetry_dir();
std::optional<std::filesystem::path> verbs_log_path();
std::optional<std::filesystem::path> last_open_path();

// The trimmed `telemetry-id` when it is not blank.
std::optional<std::string> telemetry_id_of(const codec::KeyValues& config);
bool telemetry_is_on(const codec::KeyValues& config);

// `telemetry-last-send` as an unsigned 64-bit number (trimmed, one optional "+", digits only);
// none for anything else.
std::optional<std::uint64_t> telemetry_last_send(const codec::KeyValues& config);

// The endpoint a report goes to, or the refusal of the `telemetry-endpoint` override. A refused
// override is never replaced by the default.
std::expected<std::string, std::string> telemetry_endpoint(const codec::KeyValues& config);

// Whether the URL's host lies under the reserved `.invalid` domain: such a host is never looked
// up or connected to, so a build that names no collector sends nothing anywhere.
bool endpoint_host_is_reserved(std::string_view url);

// The buckets of the last repository open.
std::string_view changes_label(std::uint64_t versions);
std::string_view repo_open_label(std::chrono::nanoseconds elapsed);
struct OpenBuckets {
  std::string_view changes = "0";
  std::string_view repo_open = "<100ms";
};
// The first two white-space separated tokens of a `last-open` record when they are a changes
// label and a repo-open label, else the defaults.
OpenBuckets parse_last_open(std::optional<std::string_view> text);

// The `last-open` record's text; none without a folder or when it is not readable UTF-8 text.
std::optional<std::string> load_last_open();

// The verb logs a report counts: the rotated `verbs.log.1`, then `verbs.log` (each nothing when
// missing or unreadable).
std::string read_verbs_logs();

// Appends the verb word to `verbs.log` ("other" for `burn` and `maroon`), whether telemetry is on
// or off. An append that would take the log past kVerbsLogCap first renames it `verbs.log.1`.
void telemetry_log_verb(std::string_view verb);

// Whether the `last-open` record is missing, unreadable, dated in the future or an hour old.
// Never without a telemetry folder.
bool last_open_is_stale();

// Rewrites `last-open` with the buckets of this open.
void record_repo_open_timing(std::chrono::nanoseconds elapsed, std::uint64_t versions);

// Writes "{kind}-{now}-{pid}.json" holding the JSON text, then prunes the spool to
// kSpoolEntryCap ".json" files, the first by name going first. The entry's path, or none when it
// could not be written or the folder could not be listed.
std::optional<std::filesystem::path> write_spool_entry(std::string_view kind,
                                                       std::string_view json);

// Makes the telemetry folder and its missing parents owner-only (the configuration folder also
// keeps unlock sessions); false when it could not be made.
bool make_telemetry_dir(const std::filesystem::path& dir);

}  // namespace varn::work
