// `varn migrate <path> <vis-spec> [dir]`.

#include "varn-cli/verbs/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/usage_text.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/grant_capture.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/sync/regrant_wave.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli::verbs {

namespace {

// Re-seals one path's current content under a new visibility and writes grant bundles for its
// other named holders. run_migrate opens the repository and turns the vis-spec into a
// codec::Visibility; migrate_verb then captures, calls migrate_and_persist, records the operation
// and writes the wave's files, in that order. The spec is parsed before the capture, so a bad one
// stops the verb early. Once the position is persisted the re-seal stands, and a later file error
// is returned without undoing it.
constexpr std::string_view kMigrateUsage = "migrate requires <path> <vis-spec> [dir]";
constexpr std::string_view kMigrateRestrictedPrefix = "restricted=";
constexpr std::string_view kMigrateEmbargoedPrefix = "embargoed=";

// The forms the usage line of `migrate` names between its parentheses.
std::string migrate_unknown_spec(std::string_view spec) {
  // The accepted forms are cut out of the usage text, so this message follows its wording. If the
  // `varn migrate ` line or its parentheses are not found, the answer falls back to the help hint
  // at the end.
  const std::string_view usage = kUsageText;
  const std::size_t line = usage.find("varn migrate ");
  if (line != std::string_view::npos) {
    // On a last line with no newline, find gives npos and min clamps it to the end of the text.
    // Cutting the line out first keeps a parenthesis on a later line from being picked up.
    const std::size_t end = std::min(usage.find('\n', line), usage.size());
    const std::string_view text = usage.substr(line, end - line);
    const std::size_t open = text.find('(');
    // A missing "(" passes its npos on to close, so the one test below covers both parentheses.
    // With "(" at 10 and ")" at 16, the form list is the 5 characters from 11.
    const std::size_t close = open == std::string_view::npos ? open : text.find(')', open);
    if (close != std::string_view::npos) {
      return fmt::format("unknown vis-spec '{}': use {}", spec,
                         text.substr(open + 1, close - open - 1));
    }
  }
  return fmt::format("unknown vis-spec '{}': run `varn migrate --help`", spec);
}

// A re-seal's codec refusal, its names caged: they are the user's words, printed back.
CliError migrate_codec_error(const codec::CodecError& error) {
  CliError cli = cli_error_from_codec(error);
  cli.message = cage_control_chars(cli.message);
  return cli;
}

}  // namespace

std::expected<codec::Visibility, CliError> parse_migrate_vis_spec(const std::string& spec) {
  const std::string_view text = spec;
  // Both words give the same value, so nothing after this point can tell which one was typed.
  if (text == "public" || text == "internal") return codec::Visibility::internal();
  if (text.starts_with(kMigrateRestrictedPrefix)) {
    std::vector<std::string> holders;
    std::string_view rest = text.substr(kMigrateRestrictedPrefix.size());
    // Walks the names between commas; when no comma is left, substr takes the whole rest and the
    // loop ends. "a,,b" gives a and b, the empty piece being skipped. Names are neither trimmed
    // nor checked for duplicates here, so "a, b" keeps the space before b.
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      if (!name.empty()) holders.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Reached by "restricted=" and by "restricted=,", since empty pieces were never added.
    if (holders.empty()) {
      return std::unexpected(cli_error("restricted= requires at least one identity"));
    }
    return codec::Visibility::restricted(std::move(holders));
  }
  if (text.starts_with(kMigrateEmbargoedPrefix)) {
    const std::string_view value = text.substr(kMigrateEmbargoedPrefix.size());
    // The number is not compared with the clock here, so a time already past gets through this
    // parser like a future one.
    const auto reveal_at = codec::parse_plus_decimal_u64(value);
    if (!reveal_at) {
      return std::unexpected(cli_error(fmt::format("embargoed= requires a unix timestamp, got '{}'",
                                                   cage_control_chars(value))));
    }
    return codec::Visibility::embargoed(*reveal_at);
  }
  // The comparisons above are exact and case-sensitive, so "Public" ends here, as does
  // "restricted" without its equals sign. The spec is caged before it goes into the message.
  return std::unexpected(cli_error(migrate_unknown_spec(cage_control_chars(text))));
}

std::expected<core::MigrateResult, CliError> migrate_and_persist(
    Workspace& workspace, const std::string& path, const codec::Visibility& visibility,
    const std::string& dir) {
  auto result = core::migrate_reseal(workspace.engine, path, visibility, workspace.now);
  if (!result) return std::unexpected(migrate_codec_error(result.error()));
  // Has to succeed before the result is handed back, because migrate_verb records the operation
  // and writes bundles on the strength of it.
  if (auto persisted = sign_and_persist_reseal(workspace, *result, dir); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return std::move(*result);
}

std::expected<std::string, CliError> migrate_verb(Workspace& workspace, const std::string& path,
                                                  const codec::Visibility& visibility,
                                                  const std::string& dir, bool no_snapshot,
                                                  const Allowances& allowances) {
  // Of the allowances, this verb uses demote alone. The snapshot flag is passed down rather than
  // tested here, so the call is made either way.
  if (auto captured = capture_before_grant(workspace, no_snapshot, allowances.demote); !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  auto result = migrate_and_persist(workspace, path, visibility, dir);
  if (!result) return std::unexpected(std::move(result.error()));
  // The label is built from the parsed visibility, not from the typed spec. It goes raw into the
  // operation record and caged into the report.
  const std::string label = policy_label(visibility, false);
  // Recorded before any bundle file: the re-seal stands whatever the files do.
  record_workspace_op(workspace, "migrate", fmt::format("migrate {} → {}", path, label), false);

  std::string report = fmt::format("migrated {} -> {} (new oid: {})\n", cage_control_chars(path),
                                   cage_control_chars(label),
                                   codec::hex_encode(std::span(result->address.bytes).first(4)));
  // Called whatever the wave holds, without a separate branch for an empty one. If it fails, the
  // "migrated" line built above is dropped with the rest of the report.
  auto lines = write_regrant_wave(dir, result->wave);
  if (!lines) return std::unexpected(std::move(lines.error()));
  report += *lines;
  report += "  run `varn bundle` to ship the re-sealed object to all peers\n";
  return report;
}

VerbResult run_migrate(const VerbArgs& args) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  const std::vector<std::string> words = args.positionals();
  if (words.size() < 2) return std::unexpected(cli_error(std::string(kMigrateUsage)));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // Runs ahead of the visibility gate and the capture, so a spec that does not parse is the first
  // of their errors to be answered. The size check above makes words[1] present.
  auto visibility = parse_migrate_vis_spec(words[1]);
  if (!visibility) return std::unexpected(std::move(visibility.error()));
  const std::string dir = words.size() > 2 ? words[2] : std::string(".");
  const bool no_snapshot = args.has_flag("--no-snapshot") || args.has_flag("--ignore-working-copy");
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  auto report = migrate_verb(*workspace, words[0], *visibility, dir, no_snapshot, *allowances);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(std::move(*report));
}

}  // namespace varn::cli::verbs
