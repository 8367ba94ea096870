// `varn doctor`: the read-only setup self-check. The report goes out whole before the failure
// count, so a script that gates on the exit status still leaves the fixes on screen.

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/doctor/doctor.hpp"
#include "varn-work/settings/config.hpp"

namespace varn::cli::verbs {

VerbResult run_doctor(const VerbArgs&) {
  auto repo = find_doctor_repo(".");
  if (!repo) return std::unexpected(cli_error(std::move(repo.error())));
  if (repo->note) write_stderr_line(*repo->note);

  // Without a configuration folder the global path is only a relative stand-in, never read.
  const std::optional<std::filesystem::path> global =
      user_config_dir() ? std::optional(user_config_path()) : std::nullopt;
  const std::vector<DoctorCheck> checks = doctor_checks(repo->store_dir, global);
  const std::string report = render_doctor_report(checks);
  if (const std::size_t failed = failed_check_count(checks); failed > 0) {
    (void)write_stdout_text(report);
    return std::unexpected(cli_error(fmt::format("doctor found {} setup problem(s)", failed)));
  }
  return text_outcome(report);
}

}  // namespace varn::cli::verbs
