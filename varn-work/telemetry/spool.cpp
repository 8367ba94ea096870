/*
 * Keeps local usage records under the user's configuration folder and reads the telemetry keys of
 * a parsed configuration. The file paths all derive from telemetry_dir, so without a configuration
 * folder readers answer with nothing and writers return early. An open is reduced to two labels
 * that parse_last_open later accepts back, a verb becomes a line in a log with one rotated
 * predecessor, and a report becomes its own file before the oldest names are pruned. No state
 * stays in memory between calls; the files may be shared with other processes.
 */
#include "varn-work/telemetry/spool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "varn-core/clock.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/settings/config.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEndpointKey = "telemetry-endpoint";

// The result is wrapped twice; an empty outer or inner layer becomes the same nullopt, so callers
// see one kind of absence.
std::optional<std::string> spool_text(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// O_APPEND puts each write at the current end, so processes sharing the log do not overwrite each
// other's words. The mode matters only when this call creates the file.
int open_verbs_log(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Device and inode identify a file whatever its name. A failed stat, as after another process
// renamed the log away, counts as a different file.
bool same_file(const fs::path& path, const struct stat& held) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// A write may take fewer bytes than offered, so the accepted prefix is dropped and the rest
// retried. Interruption repeats the call; other errors give up silently.
void write_all_best_effort(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<fs::path> telemetry_dir() {
  const auto base = user_config_dir();
  if (!base) return std::nullopt;
  return *base / "varn" / "telemetry";
}

std::optional<fs::path> verbs_log_path() {
  const auto dir = telemetry_dir();
  if (!dir) return std::nullopt;
  return *dir / "verbs.log";
}

std::optional<fs::path> last_open_path() {
  const auto dir = telemetry_dir();
  if (!dir) return std::nullopt;
  return *dir / "last-open";
}

std::optional<std::string> telemetry_id_of(const codec::KeyValues& config) {
  const auto found = config.find("telemetry-id");
  if (found == config.end()) return std::nullopt;
  const std::string_view id = codec::trim_white_space(found->second);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool telemetry_is_on(const codec::KeyValues& config) {
  return telemetry_id_of(config).has_value();
}

std::optional<std::uint64_t> telemetry_last_send(const codec::KeyValues& config) {
  const auto found = config.find("telemetry-last-send");
  if (found == config.end()) return std::nullopt;
  std::string_view text = codec::trim_white_space(found->second);
  // from_chars accepts no plus sign, so one is dropped here: "+5" reads as 5, while "++1" keeps
  // its second sign and fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit maximum and gives
  // nullopt, not a clamped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> telemetry_endpoint(const codec::KeyValues& config) {
  const auto found = config.find(kEndpointKey);
  const std::string_view chosen =
      found == config.end() ? std::string_view{} : codec::trim_white_space(found->second);
  // A missing key and a blank value both fall to the build's default, which then passes through
  // the same URL check as an override.
  const std::string_view url = chosen.empty() ? default_telemetry_endpoint() : chosen;
  if (const auto refusal = net::json_post_url_refusal(url)) {
    return std::unexpected(fmt::format(
        "{} = {} is refused ({}): https only, or plain http to the loopback literal 127.0.0.1 "
        "for a local listener",
        kEndpointKey, net::url_for_display(url), net::endpoint_refusal_name(*refusal)));
  }
  return std::string(url);
}

bool endpoint_host_is_reserved(std::string_view url) {
  url = codec::trim_white_space(url);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  // Cutting the path, query and fragment first keeps an '@' or ".invalid" found there from being
  // taken for part of the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return false;  // an IPv6 literal names no domain
  std::string host(authority.substr(0, authority.find(':')));
  // Case and one trailing dot do not change which host is meant: "T.EXAMPLE.INVALID." becomes
  // "t.example.invalid". The unsigned char parameter keeps tolower within its defined range.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

std::string_view changes_label(std::uint64_t versions) {
  if (versions == 0) return "0";
  if (versions < 10) return "1-9";
  if (versions < 100) return "10-99";
  if (versions < 1000) return "100-999";
  if (versions < 10000) return "1k-9999";
  return "10k+";
}

std::string_view repo_open_label(std::chrono::nanoseconds elapsed) {
  // Negative durations are raised to zero, then the division truncates: 99,999,999 ns counts as 99
  // ms and stays in "<100ms".
  const auto millis = std::max<std::int64_t>(elapsed.count(), 0) / 1'000'000;
  if (millis < 100) return "<100ms";
  if (millis < 300) return "100-299ms";
  if (millis < 1000) return "300-999ms";
  if (millis < 3000) return "1-3s";
  return "3s+";
}

OpenBuckets parse_last_open(std::optional<std::string_view> text) {
  // These tables must match the strings of changes_label and repo_open_label, or a freshly written
  // record would read back as the defaults. The result points into them, so it outlives the text
  // parsed.
  static constexpr std::array<std::string_view, 6> kChanges = {"0",       "1-9",     "10-99",
                                                               "100-999", "1k-9999", "10k+"};
  static constexpr std::array<std::string_view, 5> kOpens = {"<100ms", "100-299ms", "300-999ms",
                                                             "1-3s", "3s+"};
  if (!text) return {};
  const auto tokens = codec::split_white_space(*text);
  if (tokens.size() < 2) return {};
  const auto changes = std::find(kChanges.begin(), kChanges.end(), tokens[0]);
  const auto open = std::find(kOpens.begin(), kOpens.end(), tokens[1]);
  if (changes == kChanges.end() || open == kOpens.end()) return {};
  return OpenBuckets{*changes, *open};
}

std::optional<std::string> load_last_open() {
  const auto path = last_open_path();
  if (!path) return std::nullopt;
  return spool_text(*path);
}

std::string read_verbs_logs() {
  const auto path = verbs_log_path();
  if (!path) return {};
  std::string text = spool_text(fs::path(*path) += ".1").value_or(std::string{});
  // Without this newline, a rotated log cut off mid-line would join its last word to the current
  // log's first.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += spool_text(*path).value_or(std::string{});
  return text;
}

// Parents are made first, and their result is ignored because the last mkdir fails anyway when one
// is missing. The comparison with parent_path stops the recursion at the root, which is its own
// parent. EEXIST counts as success since another process may make the folder after the
// is_directory test.
bool make_telemetry_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_telemetry_dir(dir.parent_path());
  // Owner-only from the start (the umask can only narrow it), without the crash points of the
  // store's own folder maker: these writes are not durable steps of any verb.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

void telemetry_log_verb(std::string_view verb) {
  const auto path = verbs_log_path();
  if (!path) return;
  const std::string line =
      fmt::format("{}\n", verb == "burn" || verb == "maroon" ? std::string_view("other") : verb);
  // Opening comes before any folder work, so the folder is made only after a first open has
  // failed.
  int fd = open_verbs_log(*path);
  if (fd < 0) {
    if (!make_telemetry_dir(path->parent_path())) return;
    fd = open_verbs_log(*path);
    if (fd < 0) return;
  }
  // The size comes from the open descriptor, not from whatever the path names by now. If fstat
  // fails, the word is appended without rotation.
  struct stat held {};
  if (::fstat(fd, &held) == 0 &&
      static_cast<std::uint64_t>(held.st_size) + line.size() > kVerbsLogCap) {
    ::close(fd);
    // Only the log this process measured is moved: another process may have rotated it already,
    // and renaming its fresh log would replace the older file with a nearly empty one.
    if (same_file(*path, held)) {
      std::error_code ec;
      fs::rename(*path, fs::path(*path) += ".1", ec);
    }
    // Opening by path again creates a fresh log after the rename, or joins the one another process
    // has started.
    fd = open_verbs_log(*path);
    if (fd < 0) return;
  }
  write_all_best_effort(fd, line);
  ::close(fd);
}

bool last_open_is_stale() {
  const auto path = last_open_path();
  if (!path) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(*path, ec);
  if (ec) return true;
  const auto now = fs::file_time_type::clock::now();
  // After the clock is set back, a future date would otherwise keep the record fresh until an hour
  // past that date.
  if (written > now) return true;
  return now - written >= std::chrono::seconds(3600);
}

void record_repo_open_timing(std::chrono::nanoseconds elapsed, std::uint64_t versions) {
  const auto path = last_open_path();
  if (!path) return;
  make_telemetry_dir(path->parent_path());
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << changes_label(versions) << ' ' << repo_open_label(elapsed) << '\n';
}

std::optional<fs::path> write_spool_entry(std::string_view kind, std::string_view json) {
  const auto dir = telemetry_dir();
  if (!dir || !make_telemetry_dir(*dir)) return std::nullopt;
  const fs::path entry =
      *dir / fmt::format("{}-{}-{}.json", kind, core::now_secs(), static_cast<long>(::getpid()));
  {
    std::ofstream out(entry, std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    // Closing here flushes the buffer, so a full disk shows in the stream state tested next; in
    // the destructor it would go unnoticed.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(entry, ec);
      return std::nullopt;
    }
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") entries.push_back(it->path());
  }
  // Names compare as plain strings, so the kind outranks the time: "a-129.json" sorts before
  // "preview-1700000000-7.json".
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  // Adding the cap to i, rather than subtracting it from the size, avoids unsigned wrap-around
  // when fewer than 30 entries exist. With 31, only index 0 is removed.
  for (std::size_t i = 0; i + kSpoolEntryCap < entries.size(); ++i) {
    fs::remove(entries[i], ec);
  }
  return entry;
}

}  // namespace varn::work
