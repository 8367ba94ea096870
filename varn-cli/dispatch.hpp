#pragma once

#include <cstdint>

namespace varn::cli {

// The process entry: one process runs one verb. Returns the process exit status.
std::uint8_t cli_main(int argc, char** argv);

}  // namespace varn::cli
