#pragma once
// The manifest listing: every grant of the audit trail, then every record of the attestation set
// as held (raw, one row per record).

#include <string>
#include <vector>

#include "varn-core/store/grant_audit.hpp"
#include "varn-work/attest/listing_rows.hpp"
#include "varn-work/attest/notes_register.hpp"

namespace varn::work {

struct Workspace;

// The grants of the trail, address by address, stably sorted by when they were recorded.
std::vector<GrantRow> sorted_grant_rows(const core::GrantAuditTrail& trail);

// The human text over grants and raw record rows.
std::string manifest_text(const std::vector<GrantRow>& grants,
                          const std::vector<RecordRow>& records, const AttesterNaming& naming);

// Reads only the grant audit trail and the attestation set. Never fails.
AttestationRows manifest_listing(const Workspace& workspace);

}  // namespace varn::work
