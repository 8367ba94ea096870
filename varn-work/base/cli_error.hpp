#pragma once
// The bottom of the services: the error every service returns and the output shape a request
// asks for. This folder includes nothing of the services above it.

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::work {

enum class OutputMode : std::uint8_t { kHuman = 0, kPorcelain = 1, kJson = 2 };

struct CliError {
  std::string message;
  std::string_view code = "error";  // always a static snake_case literal
};

// A general refusal with the code "error".
CliError cli_error(std::string message);
CliError cli_error(std::string message, std::string_view code);

}  // namespace varn::work
