#pragma once
// Where the client pipeline's timing lines go: standard error, when VARN_NET_TIMING=1. A test
// gives a sink of its own, which also turns the lines on for the calls it makes, so that it reads
// them whatever the process's environment and without the relay's own lines mixed in.

#include <functional>
#include <string_view>

namespace varn::net {

using ClientTimingSink = std::function<void(std::string_view line)>;

// An empty sink gives the lines back to standard error and the switch.
void set_client_timing_sink(ClientTimingSink sink);

}  // namespace varn::net
