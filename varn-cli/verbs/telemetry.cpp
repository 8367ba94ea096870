// `varn telemetry`: the only way in or out of the opt-in channel, and the two ways to look at it.
// It never opens a repository and never sends: the sender runs after every verb, this one
// included, so the invocation that turns telemetry on already sends its first report.

#include <fmt/format.h>

#include <array>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/telemetry.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// All three renderings are built up front and handed over together. They share one type, so
// swapping two arguments would still compile: keep the order human, porcelain, JSON.
OutcomePtr mode_texts(std::string human, std::string porcelain, std::string json) {
  return std::make_unique<ModeTextsOutcome>(std::move(human), std::move(porcelain),
                                            std::move(json));
}

// An absent value means there is no telemetry directory to name; the text forms then print "-".
std::optional<std::string> spool_display() {
  const auto dir = telemetry_dir();
  if (!dir) return std::nullopt;
  return display_path(*dir);
}

// Builds the report from the given settings plus the local verb logs and last-open value. Turning
// on and showing both come through here, so what they print is put together the same way.
TelemetryReport current_report(const KeyValues& config) {
  // The log and the last-open value are kept in named locals because build_report is given a view
  // into the latter, which must outlive the call.
  const std::string log = read_verbs_logs();
  const auto last_open = load_last_open();
  return build_report(config, log,
                      last_open ? std::optional<std::string_view>(*last_open) : std::nullopt);
}

// Turning on means storing an id. The endpoint is checked first, so a refused one ends the call
// before any id is minted or the settings file is changed; a repeated `on` keeps the id it finds.
VerbResult telemetry_on() {
  const GlobalConfig config = load_global_config();
  auto endpoint = telemetry_endpoint(config.entries);
  if (!endpoint) return std::unexpected(cli_error(std::move(endpoint.error())));

  // Minted before the lock and used only when the file, read again under it, holds no id, so two
  // concurrent `on` runs keep one id.
  std::array<std::uint8_t, 16> fresh{};
  // This look at the settings is made without the lock and only saves work when an id is already
  // there. The deciding test is the one inside the update.
  if (!telemetry_is_on(config.entries)) {
    if (auto drawn = codec::crypto::try_random_fill(fresh); !drawn) {
      return std::unexpected(
          cli_error(fmt::format("could not mint a telemetry id: {}", drawn.error())));
    }
    auto written =
        update_config_layer(ConfigScope::kGlobal, user_config_path(),
                            [&fresh](KeyValues& entries) -> std::expected<bool, std::string> {
                              // Another `on` stored its id in the meantime: returning false leaves
                              // the file as it is, and the fresh bytes are dropped.
                              if (telemetry_is_on(entries)) return false;
                              // The 16 random bytes become 32 hex digits.
                              entries.insert_or_assign("telemetry-id", codec::hex_encode(fresh));
                              return true;
                            });
    if (!written) return std::unexpected(cli_error(std::move(written.error())));
  }

  // The settings are loaded again because `config` was read before the update and may lack the new
  // id, or hold none where another run has stored one.
  const TelemetryReport report = current_report(load_global_config().entries);
  // The same text goes to the spool and to the JSON output, which adds the final newline. A failed
  // spool write is ignored on purpose, so it cannot turn a successful `on` into an error.
  std::string json = report_json(report);
  (void)write_spool_entry("show", json);
  std::string human = fmt::format(
      "telemetry: on\nendpoint:  {}\n\n{}\nsends happen at most once per 24 hours, after a verb "
      "finishes, and never delay one.\n`varn telemetry off` deletes the id; `varn telemetry "
      "show` prints the next report.\n",
      cage_control_chars(*endpoint), print_telemetry_preview(report, false));
  return mode_texts(std::move(human), report_tsv(report), json + "\n");
}

VerbResult telemetry_off() {
  // Read before the update, as the id is gone afterwards. It only chooses the wording of the human
  // text and does not decide whether the file is written.
  const bool was_on = telemetry_is_on(load_global_config().entries);
  // Written back even when no id was there: `off` always leaves a file that says off.
  auto written = update_config_layer(ConfigScope::kGlobal, user_config_path(),
                                     [](KeyValues& entries) -> std::expected<bool, std::string> {
                                       // Erasing a missing key does nothing, so a repeated `off`
                                       // succeeds too.
                                       entries.erase("telemetry-id");
                                       return true;
                                     });
  if (!written) return std::unexpected(cli_error(std::move(written.error())));

  const auto spool = spool_display();
  std::string human = fmt::format(
      "telemetry: off{}\nthe telemetry_id is deleted; nothing is sent from now on.\nyour spool of "
      "past reports is kept at {} — it is your record, not ours to delete.\n",
      was_on ? "" : " (it was already off)", spool ? cage_control_chars(*spool) : "-");
  std::string porcelain =
      fmt::format("on\tfalse\nspool\t{}\n", spool ? porcelain_field(*spool) : "-");
  // The document start leaves the object open, so each field begins with a comma and the closing
  // brace is added by hand. The status document is built the same way.
  std::string json = json_document_start() + ",\"on\":false,\"spool\":";
  write_json_opt_string(spool, json);
  json += "}\n";
  return mode_texts(std::move(human), std::move(porcelain), std::move(json));
}

// Reports the current settings without changing them. A refused endpoint is part of the answer
// here, not a failure, so the user can still see the state that makes `on` refuse.
VerbResult telemetry_status() {
  const GlobalConfig config = load_global_config();
  const bool on = telemetry_is_on(config.entries);
  const auto endpoint = telemetry_endpoint(config.entries);
  const auto last_send = telemetry_last_send(config.entries);
  const auto spool = spool_display();

  // Only the human text carries the reason an endpoint was refused; the porcelain row prints "-"
  // and the JSON field gets an empty optional.
  std::string human = fmt::format(
      "telemetry: {}\nendpoint:  {}\nlast send: {}\nspool:     {}\n{}", on ? "on" : "off",
      cage_control_chars(endpoint ? *endpoint : "REFUSED: " + endpoint.error()),
      last_send ? fmt::format("{} (unix seconds)", *last_send) : std::string("never"),
      spool ? cage_control_chars(*spool) : "-",
      on ? "`varn telemetry show` prints exactly what the next report will contain; `varn "
           "telemetry off` stops it and deletes the id.\n"
         : "nothing is sent. `varn telemetry show` prints what would be; `varn telemetry on` "
           "starts it.\n");
  // One tab-separated row per field, with "-" for an absent value: with telemetry off and no send
  // yet, the first row is on, false and the third is last_send, -.
  std::string porcelain =
      fmt::format("on\t{}\nendpoint\t{}\nlast_send\t{}\nspool\t{}\n", on ? "true" : "false",
                  endpoint ? std::string(porcelain_field(*endpoint)) : "-",
                  last_send ? std::to_string(*last_send) : "-",
                  spool ? std::string(porcelain_field(*spool)) : "-");
  std::string json = json_document_start() + ",\"on\":";
  write_json_bool(on, json);
  json += ",\"endpoint\":";
  write_json_opt_string(endpoint ? std::optional(*endpoint) : std::nullopt, json);
  json += ",\"last_send\":";
  write_json_opt_u64(last_send, json);
  json += ",\"spool\":";
  write_json_opt_string(spool, json);
  json += "}\n";
  return mode_texts(std::move(human), std::move(porcelain), std::move(json));
}

// Works whether telemetry is on or off. The off state changes the heading passed to the preview
// and the name of the spool entry, while the report is built by the same call.
VerbResult telemetry_show() {
  const GlobalConfig config = load_global_config();
  const bool off = !telemetry_is_on(config.entries);
  const TelemetryReport report = current_report(config.entries);
  std::string json = report_json(report);
  // A preview is kept apart by its name: the sender only ever reads back its own "report".
  (void)write_spool_entry(off ? "preview" : "show", json);
  return mode_texts(print_telemetry_preview(report, off), report_tsv(report), json + "\n");
}

}  // namespace

// Anything not matched falls to status, so an unknown word must be refused before this call, as
// telemetry_main does.
VerbResult telemetry_verb(std::string_view sub) {
  if (sub == "on") return telemetry_on();
  if (sub == "off") return telemetry_off();
  if (sub == "show") return telemetry_show();
  return telemetry_status();
}

VerbResult telemetry_main(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("telemetry");
  // A bare `varn telemetry` is treated as `varn telemetry status`.
  const std::string sub = args.subcommand_word(leaves).value_or("status");
  const ArgSpec* leaf = find_leaf(leaves, sub);
  if (leaf == nullptr) {
    return std::unexpected(cli_error(
        fmt::format("unknown telemetry subcommand '{}': use on | off | status | show", sub)));
  }
  // The remaining arguments are checked against the chosen subcommand before it runs, so a
  // mistyped `off` invocation leaves the settings unchanged.
  if (auto parsed = args.parse_leaf_args(*leaf, leaves); !parsed) {
    return std::unexpected(cli_error(std::move(parsed.error())));
  }
  return telemetry_verb(sub);
}

VerbResult run_telemetry(const VerbArgs& args) {
  return telemetry_main(args);
}

}  // namespace varn::cli::verbs
