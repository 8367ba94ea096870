/*
 * Builds the error value, moving the message in but keeping the code as an unowned view.
 */
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

CliError cli_error(std::string message) {
  return CliError{std::move(message), "error"};
}

CliError cli_error(std::string message, std::string_view code) {
  return CliError{std::move(message), code};
}

}  // namespace varn::work
