/*
 * Builds the manifest listing in two steps, rows first and then the text over those rows.
 * manifest_listing copies the grants out of the audit trail through sorted_grant_rows and the
 * records out of the attestation set, then hands both to manifest_text with one naming. The caller
 * gets rows and text together, so both describe the same data.
 */
#include "varn-work/attest/manifest_listing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "varn-core/engine/content_ops.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<GrantRow> sorted_grant_rows(const core::GrantAuditTrail& trail) {
  std::vector<GrantRow> rows;
  for (const auto& [address, by_grantee] : trail) {
    for (const auto& [name, row] : by_grantee) {
      rows.push_back(
          {row.expires_at, row.grantee, address, row.grantee_key, row.grantor_key, row.granted_at});
    }
  }
  // Grants with an equal granted_at keep the order of the walk above, by address and then by the
  // trail's inner key.
  std::ranges::stable_sort(rows, {}, &GrantRow::granted_at);
  return rows;
}

std::string manifest_text(const std::vector<GrantRow>& grants,
                          const std::vector<RecordRow>& records, const AttesterNaming& naming) {
  std::string out;
  if (!grants.empty()) {
    const auto line = [&out](std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d) {
      // The widths are minimums, not limits: a longer grantee is printed whole and pushes the
      // later columns of its line to the right.
      out += fmt::format("{:<12} {:<16} {:<16} {}\n", a, b, c, d);
    };
    line("granted_at", "grantee", "grantor", "oid");
    out += std::string(72, '-') + "\n";
    for (const GrantRow& grant : grants) {
      const std::string grantor =
          grant.grantor_key.is_zero()
              ? std::string("(file)")
              : identity::identity_display_name(naming.peers, grant.grantor_key);
      // Four bytes of the oid give eight hex digits, so two objects can print alike; the row keeps
      // the full oid.
      line(std::to_string(grant.granted_at), cage_received_text(grant.grantee),
           cage_received_text(grantor), format_hex(std::span(grant.object.data(), 4)));
    }
  } else if (records.empty()) {
    // Returns here so that this one line stands for both sections.
    return "no grants recorded, and no attestations\n";
  } else {
    out += "no grants recorded\n";
  }
  if (records.empty()) return out;
  out += "\nattestations:\n";
  for (const RecordRow& record : records) {
    out += fmt::format("  {}  {} ({})\n", format_hex(std::span(record.subject.data(), 4)),
                       cage_received_text(record.attester_name), render_landmark_line(record.role));
  }
  return out;
}

AttestationRows manifest_listing(const Workspace& workspace) {
  const AttesterNaming naming = load_attester_naming(workspace);
  std::vector<GrantRow> grants = sorted_grant_rows(workspace.engine.grants);
  std::vector<RecordRow> records;
  for (const codec::Attestation* record : core::all_attestations(workspace.engine)) {
    records.push_back({attester_name(naming, record->signer), record->body, record->subject,
                       record->signer, false});
  }
  // The text has to be built before the return, which moves both vectors away.
  std::string text = manifest_text(grants, records, naming);
  return {std::move(records), std::move(text), std::move(grants)};
}

}  // namespace varn::work
