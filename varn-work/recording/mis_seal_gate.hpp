#pragma once
// The check before content is signed that the visibility a path is about to be sealed at is the
// one the user meant. Two mistakes are refused unless allowed path by path: a secret-shaped name
// that would be sealed Internal (readable by every identity and every relay) only because no
// rule names it, and a holder list that leaves the author out, which seals the content so that
// the author can no longer read it.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

struct Workspace;

// One path offered to the gate: the visibility it is about to be sealed at, and whether that is
// Internal only by default rather than because a rule says so.
struct GateRecord {
  std::string path;
  codec::Visibility visibility;
  bool fallthrough = false;
  bool operator==(const GateRecord&) const = default;
};

// Appends one record per (path, visibility), in order, `fallthrough` set when the rules leave the
// path at the default tier (no rule matches, or the first match is an Internal catch-all).
void default_tier_rows(std::span<const std::pair<std::string, codec::Visibility>> rows,
                       const codec::AttributeRules& rules, std::vector<GateRecord>& out);

// Judges the records against the working change's base (the version it stands on; none is an
// empty tree). A record whose disk file still holds its stale pre-pull bytes is passed over. Only
// a path the base does not record can be a mis-seal; any Restricted record can lock the author
// out, unless the base already kept the author out. Every record is looked at before refusing,
// so the refusal names every offending path; a mis-seal refusal wins over a lockout. The
// `.varnattributes` on disk must parse whole first. Answers the records' paths that the base does
// not record, with their visibilities, in record order.
std::expected<PathVisibilities, CliError> mis_seal_gate(const Workspace& workspace,
                                                        std::span<const GateRecord> records,
                                                        const Allowances& allowances);

// The same gate, then the publish gate, over the paths a recorded version adds or changes
// against the working change's base, judged at the visibility each object records. Answers the
// publish gate's consented paths; a failure to read an object's record is its codec error.
std::expected<std::vector<std::string>, CliError> signing_gates_for_version(
    const Workspace& workspace, const codec::ManifestMap& manifest, const Allowances& allowances);

}  // namespace varn::work
