#pragma once
// The human texts of the visibility verbs: who holds a grant for a path, grants and burn
// requests held back from unregistered senders, and whether a path is embargoed (and where that
// answer came from). Names from the grant trail and from peers are caged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::work {

struct GrantAuditRow {
  std::string grantee;
  codec::PublicKey grantor;  // all zero for a grant that arrived in a file bundle
  std::uint64_t granted_at = 0;
};

struct QuarantinedGrantRow {
  std::string sender;  // 64 hex digits
  std::string oid;     // 64 hex digits
  std::uint64_t received = 0;
};

struct HeldBurnRow {
  std::string burner;  // 64 hex digits
  std::string oid;     // 64 hex digits
  std::uint64_t received = 0;
};

// Where an embargo answer came from.
struct EmbargoFromSeal {};
struct EmbargoTreeClaims {
  codec::Visibility tree_visibility;  // the seal was read and disagrees with this
};
struct EmbargoTreeOnly {
  std::string reason;  // why the seal could not be read
};
using EmbargoSource = std::variant<EmbargoFromSeal, EmbargoTreeClaims, EmbargoTreeOnly>;

using KeyFormatter = std::function<std::string(const codec::PublicKey&)>;

std::string render_grant_status(const std::filesystem::path& path,
                                std::span<const GrantAuditRow> rows,
                                const KeyFormatter& grantor_name);
std::string render_quarantined_grants(std::span<const QuarantinedGrantRow> rows);
std::string render_held_burns(std::span<const HeldBurnRow> rows);
std::string render_embargo_status(const std::filesystem::path& path,
                                  const codec::Visibility& sealed_visibility, std::uint64_t now);
std::string embargo_claim_warning(const EmbargoSource& source);

}  // namespace varn::work
