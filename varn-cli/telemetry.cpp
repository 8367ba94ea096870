/*
 * Reports usage counts at most once a day, and only when telemetry is on. telemetry_send claims
 * the verb log by renaming it, build_report counts its words and adds a few settings, and
 * report_json's text is spooled, read back and posted. The time of the last send is stored only
 * after a 2xx answer. The preview renders the same JSON, and the TSV form the same report, so what
 * a user is shown has the fields that are sent.
 */
#include "varn-cli/telemetry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "varn-cli/json.hpp"
#include "varn-cli/version.hpp"
#include "varn-core/clock.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

// In seconds, the unit of now_secs: 24 times 3,600.
constexpr std::uint64_t kSendInterval = 86'400;
constexpr std::chrono::seconds kPostTimeout{3};

void write_json_member(std::string_view name, std::string_view value, std::string& out) {
  write_json_string(name, out);
  out += ':';
  write_json_string(value, out);
}

// The claimed log's text, the file removed; nothing when it cannot be read as UTF-8.
std::string take_claimed_text(const fs::path& path) {
  auto text = work::read_text_file(path);
  // The file is removed even if the read failed, so a log that is not readable text is dropped and
  // not left under its claimed name.
  std::error_code ec;
  fs::remove(path, ec);
  if (!text || !*text) return {};
  return std::move(**text);
}

// Opened as binary so the bytes come back exactly as spooled. An empty file gives an empty string;
// only a failed open or read gives nothing.
std::optional<std::string> read_entry_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Set under the global file's lock on a fresh read, so a key another process wrote while the
// post was on the wire is kept.
void store_last_send(std::uint64_t now) {
  (void)work::update_config_layer(
      work::ConfigScope::kGlobal, work::user_config_path(),
      [now](codec::KeyValues& entries) -> std::expected<bool, std::string> {
        entries.insert_or_assign("telemetry-last-send", std::to_string(now));
        return true;
      });
}

// Any HTTP answer counts as a success here, whatever its status; the error is for a post that got
// no answer. telemetry_send judges the status.
std::expected<int, std::string> post_with_http_client(std::string_view url, std::string_view body) {
  auto answer = net::post_json(url, body, kPostTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->status;
}

}  // namespace

TelemetryReport build_report(const codec::KeyValues& config, std::string_view verbs_log,
                             std::optional<std::string_view> last_open) {
  TelemetryReport report;
  report.version = std::string(kVersion);
  report.platform = std::string(work::telemetry_platform());
  const auto klass = config.find("telemetry-class");
  // Only the exact word `internal`, once trimmed, is passed on. Any other text in the setting
  // becomes `unknown`, so free text typed there does not enter the report.
  report.report_class =
      klass != config.end() && codec::trim_white_space(klass->second) == "internal" ? "internal"
                                                                                    : "unknown";
  report.telemetry_id = work::telemetry_id_of(config);
  std::size_t pos = 0;
  while (pos < verbs_log.size()) {
    // next_line drops the line feed and one carriage return before it.
    const std::string_view word = codec::trim_white_space(codec::next_line(verbs_log, pos));
    if (word.empty()) continue;
    // A new word starts at 1, and try_emplace leaves an existing count alone for the increment
    // below. The lines `log`, `resolve`, an empty one and `log` give log 2 and resolve 1.
    const auto [at, fresh] = report.verbs.try_emplace(std::string(word), 1);
    if (!fresh) ++at->second;
  }
  const work::OpenBuckets buckets = work::parse_last_open(last_open);
  report.changes = std::string(buckets.changes);
  report.repo_open = std::string(buckets.repo_open);
  return report;
}

std::string report_json(const TelemetryReport& report) {
  std::string out = "{";
  write_json_member("version", report.version, out);
  out += ',';
  write_json_member("platform", report.platform, out);
  out += ',';
  write_json_member("class", report.report_class, out);
  out += ",\"telemetry_id\":";
  write_json_opt_string(report.telemetry_id, out);
  out += ",\"verbs\":{";
  // Puts a comma before each verb but the first, so an empty map gives `{}` and there is no
  // trailing comma.
  bool first = true;
  for (const auto& [word, count] : report.verbs) {
    if (!first) out += ',';
    first = false;
    write_json_string(word, out);
    out += ':';
    write_json_u64(count, out);
  }
  out += "},";
  write_json_member("changes", report.changes, out);
  out += ',';
  write_json_member("repo_open", report.repo_open, out);
  out += '}';
  return out;
}

// One row per field and one `verb` row per counted word. A report without an id shows `-`, so the
// row keeps its two columns.
std::string report_tsv(const TelemetryReport& report) {
  std::string out;
  out += fmt::format("version\t{}\n", work::porcelain_field(report.version));
  out += fmt::format("platform\t{}\n", work::porcelain_field(report.platform));
  out += fmt::format("class\t{}\n", work::porcelain_field(report.report_class));
  out += fmt::format("telemetry_id\t{}\n",
                     report.telemetry_id ? work::porcelain_field(*report.telemetry_id) : "-");
  for (const auto& [word, count] : report.verbs) {
    out += fmt::format("verb\t{}\t{}\n", work::porcelain_field(word), count);
  }
  out += fmt::format("changes\t{}\n", work::porcelain_field(report.changes));
  out += fmt::format("repo_open\t{}\n", work::porcelain_field(report.repo_open));
  return out;
}

// `off` changes the headline only; the field list and the JSON are the same either way.
std::string print_telemetry_preview(const TelemetryReport& report, bool off) {
  std::string out =
      off ? "what varn WOULD send (telemetry is off; this preview never leaves the machine):\n"
          : "what varn sends, at most once per 24 hours, after a verb has finished:\n";
  out +=
      "  version       the varn version (compile-time constant)\n"
      "  platform      the build target (compile-time constant)\n"
      "  class         'internal' on our own machines, else 'unknown'\n"
      "  telemetry_id  16 random bytes minted by `varn telemetry on`, deleted by `off`\n"
      "  verbs         a count per verb since the last send; burn and maroon count as 'other'\n"
      "  changes       how many changes the last-opened repo holds, as a bucket\n"
      "  repo_open     how long the last repo open took, as a bucket\n"
      "  never: paths, messages, names, arguments, timestamps, or your machine-id\n"
      "\n";
  // The JSON escapes C0 controls; the cage also shows the C1 ones a log line could carry.
  out += work::cage_control_chars(report_json(report));
  out += '\n';
  return out;
}

// Each early return before the rename leaves the log in place, so its counts wait for a later run.
void telemetry_send(const TelemetryPoster& post) {
  const work::GlobalConfig global = work::load_global_config();
  if (!work::telemetry_is_on(global.entries)) return;
  const std::uint64_t now = core::now_secs();
  // A send time that was never stored counts as 0, so the first run is not held back by the
  // interval.
  const std::uint64_t last = work::telemetry_last_send(global.entries).value_or(0);
  // The first test keeps the unsigned subtraction from wrapping when the clock was set back: with
  // last 1,000 and now 900 the difference would be huge. After that, 86,399 seconds is too soon
  // and 86,400 is enough.
  if (now <= last || now - last < kSendInterval) return;
  const auto endpoint = work::telemetry_endpoint(global.entries);
  if (!endpoint) return;
  const auto log = work::verbs_log_path();
  if (!log) return;

  // The rename is the claim: of two processes, the one that moves the log owns its counts. The
  // rotated older log goes with it, so no count is reported twice.
  const fs::path claimed = log->parent_path() / fmt::format("sending-{}", now);
  std::error_code ec;
  fs::rename(*log, claimed, ec);
  // The rename fails when there is no log or another process has already moved it; in both cases
  // there is nothing here to report.
  if (ec) return;
  const fs::path claimed_older = fs::path(claimed) += ".1";
  fs::rename(fs::path(*log) += ".1", claimed_older, ec);
  // A missing older log is ordinary, so an error here only means that its part of the text is
  // empty.
  std::string text = ec ? std::string{} : take_claimed_text(claimed_older);
  // Keeps the last word of the older log apart from the first of the newer one; without it `log`
  // and `merge` would be counted as `logmerge`.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += take_claimed_text(claimed);
  if (codec::trim_white_space(text).empty()) return;

  const TelemetryReport report = build_report(global.entries, text, work::load_last_open());
  // Spooled before the post and then read back, so the bytes sent are the ones in the file.
  const auto entry = work::write_spool_entry("report", report_json(report));
  if (!entry) return;
  const auto body = read_entry_bytes(*entry);
  if (!body) return;
  // Checked after the spool entry is written, so a reserved host still gets an entry on disk but
  // no post.
  if (work::endpoint_host_is_reserved(*endpoint)) return;

  const auto status = post(*endpoint, *body);
  // A failed post or a status outside 200 to 299 leaves the last send time as it was, so the
  // interval does not start again.
  if (!status || *status < 200 || *status > 299) return;
  store_last_send(now);
  // The delivered entry takes a fixed name, which leaves a single copy of the latest sent report.
  // A failure here is ignored, as the send is already recorded.
  fs::rename(*entry, entry->parent_path() / "sent.json", ec);
}

void telemetry_after_verb() {
  telemetry_send(post_with_http_client);
}

}  // namespace varn::cli
