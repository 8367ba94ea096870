#pragma once
// Naming exactly one version on the command line: `@`, `HEAD`, `HEAD~<n>`, a version-id prefix in
// hex, or a change-id prefix in the letters k..z. Resolution only reads the handle and its change
// graph; every refusal names what was wrong and, where it helps, the versions to choose from.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// The one version the text names, or why it names none.
std::expected<codec::Oid, CliError> resolve_selector(const Workspace& workspace,
                                                     std::string_view text);

// What `HEAD` names (and where `HEAD~<n>` starts): the dock's finalized tip.
std::expected<codec::Oid, CliError> head_selector(const Workspace& workspace);

// The one live version other than the working change whose hex id begins with the prefix. The
// prefix is non-empty lower-case hex.
std::expected<codec::Oid, CliError> resolve_version_prefix(const Workspace& workspace,
                                                           std::string_view prefix);

// The one change (any version of it, live or not) whose 32-letter id begins with the prefix.
std::expected<codec::ChangeId, CliError> resolve_change_prefix(const Workspace& workspace,
                                                               std::string_view prefix);

// A change's live versions, ancestors first; empty for a change without one.
std::vector<codec::Oid> versions_of_change(const Workspace& workspace,
                                           const core::Liveness& liveness,
                                           const codec::ChangeId& change);

// Whether the text looks like a selector, without asking the repository. Narrower than what
// resolve_selector accepts: `HEAD~+3` resolves but has no selector shape.
bool is_selector_shape(std::string_view text);

// Whether every character is a change-id letter (k..z); false for the empty text.
bool is_change_letters(std::string_view text);

// The first 4 bytes of a version id as 8 hex digits, and of a change id as 8 letters.
std::string short_version(const codec::Oid& version);
std::string short_change(const codec::ChangeId& change);
// Short version ids joined by ", ".
std::string short_versions(const std::vector<codec::Oid>& versions);

}  // namespace varn::work
