#pragma once
// `varn migrate <path> <vis-spec> [dir]`: re-seals one path's current content under a new
// visibility now, records it as a signed version, and writes a targeted grant bundle for every
// other named holder into [dir].

#include <expected>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/reseal.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// The vis-spec forms: "public" and "internal", "restricted=a,b" (the non-empty names as typed),
// "embargoed=<unix seconds>".
std::expected<codec::Visibility, CliError> parse_migrate_vis_spec(const std::string& spec);

// Re-seals, signs the new version in memory, refuses a wave the next capture would record, then
// persists the position once. Nothing is persisted on any refusal.
std::expected<core::MigrateResult, CliError> migrate_and_persist(
    Workspace& workspace, const std::string& path, const codec::Visibility& visibility,
    const std::string& dir);

// The verb after its words were read: capture (unless told not to), the re-seal, the operation
// record, then the wave's files. Answers the report.
std::expected<std::string, CliError> migrate_verb(Workspace& workspace, const std::string& path,
                                                  const codec::Visibility& visibility,
                                                  const std::string& dir, bool no_snapshot,
                                                  const Allowances& allowances);

}  // namespace varn::cli::verbs
