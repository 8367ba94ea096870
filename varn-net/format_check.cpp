#include "varn-net/format_check.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace varn::net {

namespace {

// The hosts whose format this process has verified; entries are only ever added.
struct VerifiedHosts {
  std::mutex lock;
  std::set<std::string, std::less<>> keys;
};

VerifiedHosts& verified_hosts() {
  static VerifiedHosts hosts;
  return hosts;
}

}  // namespace

NetError format_behind_error(unsigned host_major) {
  return NetError::http(fmt::format(
      "this host is behind on varn's format version: it reads format v{0}, this build writes "
      "v{1} — nothing pushed would be readable, so nothing was sent and your own repo is "
      "untouched.\n  the stale side is the host, not this build: a client always writes the "
      "current format, so upgrading varn changes nothing, and unless you run this host it is not "
      "yours to fix.\n  if you operate this host: redeploy it with a varn build that reads format "
      "v{1} or newer.",
      host_major, kWrittenFormatMajor));
}

FormatCheck check_format_version_with(std::string_view url, const InfoAsker& ask) {
  const std::string key = fmt::format("{}:{}", kWrittenFormatMajor, url);
  VerifiedHosts& hosts = verified_hosts();
  {
    const std::lock_guard guard(hosts.lock);
    if (hosts.keys.contains(key)) return FormatPassed{};
  }
  // The lock is not held across the call: two threads checking one host may both ask it.
  const NetResult<RelayInfo> info = ask(url);
  if (!info) return FormatPassed{net_error_display(info.error())};
  if (info->format_major < kWrittenFormatMajor) return format_behind_error(info->format_major);
  const std::lock_guard guard(hosts.lock);
  hosts.keys.insert(key);
  return FormatPassed{};
}

}  // namespace varn::net
