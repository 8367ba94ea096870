/*
 * Turns a runner listing into one of three texts. The human and porcelain forms build one line per
 * runner and return from inside the switch, while JSON leaves the switch and is appended piece by
 * piece into one string. Ages are measured against the time stored in the listing and not a clock
 * read here, so the same listing gives the same text.
 */
#include "varn-cli/verbs/runners_render.hpp"

#include <fmt/format.h>

#include "varn-cli/json.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/policy/job_kinds.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// Retirement hides the last contact. The times are unsigned, so a last contact ahead of `now` must
// be caught before subtracting: 500 seconds ahead gives age 0, where the plain difference would
// wrap to a huge number.
std::string runner_status_text(const net::RunnerEntry& runner, std::uint64_t now) {
  if (runner.retired_at) return "retired";
  if (!runner.last_seen_at) return "never seen";
  const std::uint64_t seen = *runner.last_seen_at;
  return "seen " + format_age(now > seen ? now - seen : 0);
}

void write_json_runner(const net::RunnerEntry& runner, std::string& out) {
  out += "{\"pubkey\":";
  write_json_hex32(runner.pubkey.span(), out);
  out += ",\"name\":";
  write_json_string(runner.name, out);
  out += ",\"state\":";
  write_json_string(runner.retired_at ? "retired" : "live", out);
  out += ",\"capabilities\":[";
  const auto kinds = job_kinds_names(runner.kinds);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(kinds[i], out);
  }
  out += "],\"path_scope\":[";
  for (std::size_t i = 0; i < runner.path_scope.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(runner.path_scope[i], out);
  }
  out += "],\"wake_url\":";
  write_json_opt_string(runner.wake_url, out);
  out += ",\"registered_by\":";
  write_json_hex32(runner.registered_by.span(), out);
  out += ",\"registered_at\":";
  write_json_u64(runner.registered_at, out);
  // Both keys are written even when the time is unset, with null as the value, so each runner
  // object carries the same keys.
  for (const auto& [key, value] : {std::pair{",\"retired_at\":", runner.retired_at},
                                   std::pair{",\"last_seen_at\":", runner.last_seen_at}}) {
    out += key;
    write_json_opt_u64(value, out);
  }
  out += '}';
}

}  // namespace

std::string render_runners(const RunnersListing& listing, OutputMode mode) {
  std::string out;
  switch (mode) {
    case OutputMode::kHuman:
      if (listing.runners.empty()) {
        return fmt::format(
            "no runners registered on {}  (a runner is enrolled by the repo's "
            "owner)\n",
            cage_control_chars(listing.remote_url));
      }
      for (const net::RunnerEntry& runner : listing.runners) {
        // The widths pad but do not cut: a name over 16 characters pushes the later columns right.
        // The key is shortened to its first 16 hex digits; porcelain prints it whole.
        out += fmt::format("{:<16} {}  {:<10} {}\n", cage_control_chars(runner.name),
                           codec::hex_encode(runner.pubkey).substr(0, 16),
                           job_kinds_text(runner.kinds), runner_status_text(runner, listing.now));
      }
      return out;
    case OutputMode::kPorcelain:
      for (const net::RunnerEntry& runner : listing.runners) {
        // A missing last contact is written as "-" so that the fields after it keep their
        // position.
        out += fmt::format(
            "{} {} {} {} {}\n", codec::hex_encode(runner.pubkey),
            runner.retired_at ? "retired" : "live", job_kinds_text(runner.kinds),
            runner.last_seen_at ? std::to_string(*runner.last_seen_at) : std::string("-"),
            porcelain_field(runner.name));
      }
      return out;
    case OutputMode::kJson:
      break;
  }
  out = json_document_start();
  out += ",\"remote\":";
  write_json_string(listing.remote_url, out);
  out += ",\"runners\":[";
  for (std::size_t i = 0; i < listing.runners.size(); ++i) {
    if (i > 0) out += ',';
    write_json_runner(listing.runners[i], out);
  }
  out += "]}\n";
  return out;
}

}  // namespace varn::cli
