#include "varn-cli/dispatch.hpp"

#include <csignal>

#include "varn-cli/outcome.hpp"

namespace varn::cli {

std::uint8_t cli_main(int, char**) {
  // A reader that closes the pipe early is not an error: let the write report EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  (void)write_stdout_text("varn 0.4.26\n");
  return 0;
}

}  // namespace varn::cli
