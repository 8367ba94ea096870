#pragma once
// The telemetry report and its sender. The report carries build constants, per-verb counts, two
// bucket labels and the telemetry id: never a path, a message, a name, an argument or a time.
// The sender runs last in every invocation and is silent: it never prints, never changes the exit
// status, and while telemetry is off it reads the global file and nothing else.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/plain_text.hpp"

namespace varn::cli {

struct TelemetryReport {
  std::string version;
  std::string platform;
  std::string report_class;  // "internal" or "unknown"
  std::optional<std::string> telemetry_id;
  std::map<std::string, std::uint64_t, std::less<>> verbs;
  std::string changes;
  std::string repo_open;
};

// The report from the global configuration's entries, the verb log's text and the `last-open`
// record's text (none when missing).
TelemetryReport build_report(const codec::KeyValues& config, std::string_view verbs_log,
                             std::optional<std::string_view> last_open);

// One line of JSON without blanks or a trailing line feed. Every text goes through the JSON
// writer, so a verb log line holding a quote or a backslash still gives a valid document.
std::string report_json(const TelemetryReport& report);
// Tab-separated rows; a field holding a tab or any other control character is "-".
std::string report_tsv(const TelemetryReport& report);

// The header (what is sent, or what would be while off), the field list and the JSON form.
std::string print_telemetry_preview(const TelemetryReport& report, bool off);

// Posts the body to the URL as JSON: the HTTP status, or the transport's failure.
using TelemetryPoster =
    std::function<std::expected<int, std::string>(std::string_view url, std::string_view body)>;

// The sender with the post it is given: while telemetry is on and a day has passed since the last
// accepted send, claims the verb log, spools the report and posts exactly the spooled bytes; an
// answer from 200 to 299 sets `telemetry-last-send` and renames the entry `sent.json`. A host
// under `.invalid` is never posted to: its report stays in the spool.
void telemetry_send(const TelemetryPoster& post);

// The sender with the program's HTTP client (3 seconds for the whole request).
void telemetry_after_verb();

}  // namespace varn::cli
