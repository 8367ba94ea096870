#pragma once
// The format-version check every push runs against a host's `/info` before it sends anything:
// a host whose major format is below the one this build writes could read nothing pushed. A
// host verified once is not asked again in the same process; one that cannot be asked is
// passed with the reason, and asked again next time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varn-net/net_error.hpp"
#include "varn-net/relay_records.hpp"

namespace varn::net {

// The format this build writes.
inline constexpr unsigned kWrittenFormatMajor = 14;

struct FormatPassed {
  std::optional<std::string> skip_reason;
};
using FormatCheck = std::variant<FormatPassed, NetError>;

// Asks `client_info` with a 5-second caller deadline.
FormatCheck check_format_version(std::string_view url);

// The same with the `/info` call given (tests count the calls); the verified set is the
// process's one.
using InfoAsker = std::function<NetResult<RelayInfo>(std::string_view url)>;
FormatCheck check_format_version_with(std::string_view url, const InfoAsker& ask);

// The refusal for a host reading format v{major}.
NetError format_behind_error(unsigned host_major);

}  // namespace varn::net
