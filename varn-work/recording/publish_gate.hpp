#pragma once
// The last check before a version that publishes paths is signed. A published path is sealed to
// "@world": once signed, anyone who reaches a relay reads it, for good. So a new publication needs
// the user's consent by name, and content recorded under an embargo, or whose recorded seal cannot
// be read, is never published at all.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"

namespace varn::work {

struct Workspace;

// The manifest of the version the working change stands on (`resolve_change`, given the working
// version when the slot holds one); none when there is no such version or the graph lacks it.
std::optional<codec::ManifestMap> working_base_manifest(const Workspace& workspace);

// Judges the candidates (repository-relative paths the version would publish) against the version
// the position stands on. A path that version already publishes passes without consent and is left
// out; any other needs `--allow-publish`, and a secret-shaped name `--allow-reveal` too. Answers
// the consented paths in candidate order, or the first refusal of: embargoed paths, unreadable
// base entries, unconsented publications. Reads the graph and object headers; writes nothing.
std::expected<std::vector<std::string>, CliError> publish_gate(const Workspace& workspace,
                                                               std::vector<std::string> candidates,
                                                               const Allowances& allowances);

}  // namespace varn::work
