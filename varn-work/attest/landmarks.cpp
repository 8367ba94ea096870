/*
 * Builds the landmark listing: it gathers names from the attestations, resolves each one and turns
 * the outcome into rows with signed messages and retirements. list_landmarks loads the naming and
 * the trust, groups free-role records by role and passes landmark_rows a resolver over those
 * groups. landmark_rows calls that resolver once per name and fills each row through
 * landmark_annotations. Trust bears on which change a name resolves to and which annotations show,
 * but not on which names are listed.
 */
#include "varn-work/attest/landmarks.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "varn-codec/reserved_role.hpp"
#include "varn-work/position/trust_set.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::vector<std::string> landmark_display_names(const std::vector<codec::PublicKey>& keys,
                                                const AttesterNaming& naming) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const codec::PublicKey& key : keys) names.push_back(attester_name(naming, key));
  return names;
}

std::vector<Annotation> named_annotations(
    const std::vector<std::pair<codec::PublicKey, std::string>>& pairs,
    const AttesterNaming& naming) {
  std::vector<Annotation> out;
  out.reserve(pairs.size());
  for (const auto& [key, text] : pairs) out.emplace_back(attester_name(naming, key), text);
  return out;
}

}  // namespace

bool usable_landmark_name(std::string_view name) {
  return !name.empty() && name.find(codec::kRoleSeparator) == std::string_view::npos;
}

std::vector<std::pair<codec::PublicKey, std::string>> landmark_annotations(
    const codec::AttestationMap& records, const std::optional<codec::Oid>& change,
    const TrustFn& trusted, bool retire, std::string_view name) {
  std::vector<std::pair<codec::PublicKey, std::string>> out;
  for (const auto& [key, record] : records) {
    if (change && record.subject != *change) continue;
    if (!trusted(record.signer)) continue;
    const std::optional<codec::LandmarkRecord> landmark = codec::landmark_role_of(record.body);
    if (!landmark || landmark->retire != retire || landmark->name != name) continue;
    // Checked last, so that a signature is verified just for records that passed the cheaper
    // tests.
    if (!codec::verify_attestation(record)) continue;
    out.emplace_back(record.signer, landmark->text);
  }
  // The map's order is not relied on; pairs compare by signer key, then by text.
  std::ranges::sort(out);
  return out;
}

std::vector<LandmarkRow> landmark_rows(const codec::AttestationMap& records,
                                       const BuoyResolver& resolve, const TrustFn& trusted,
                                       const AttesterNaming& naming) {
  std::map<std::string, std::set<codec::PublicKey>> names;
  // Each name's own message and retirement records, so that annotating a row reads only those
  // instead of the whole set once per name.
  std::map<std::string, codec::AttestationMap, std::less<>> records_of_name;
  for (const auto& [key, record] : records) {
    const codec::ReservedRole parsed = codec::parse_reserved_role(record.body);
    if (parsed.kind == codec::ReservedRoleKind::NotReserved) {
      // A valid signature is enough to list a name; trust is not asked here, so a stranger's role
      // can still appear as unresolved.
      if (!codec::verify_attestation(record)) continue;
      names[record.body].insert(record.signer);
    } else if (parsed.kind == codec::ReservedRoleKind::Landmark) {
      if (!codec::verify_attestation(record)) continue;
      // A name known just from a message or retirement still gets a row, with no attesters. If the
      // role was seen already, try_emplace leaves its attesters alone.
      names.try_emplace(parsed.landmark->name);
      records_of_name[parsed.landmark->name].emplace(key, record);
    }
  }
  const codec::AttestationMap no_records;
  std::vector<LandmarkRow> rows;
  // The row arrives with its change set, and that narrows the annotations to that change. An
  // unresolved row has none, so it shows the trusted annotations of its name on any change.
  const auto annotate = [&](LandmarkRow row) {
    const auto own = records_of_name.find(row.name);
    const codec::AttestationMap& of_name = own == records_of_name.end() ? no_records : own->second;
    row.messages = named_annotations(
        landmark_annotations(of_name, row.change, trusted, false, row.name), naming);
    row.retirements = named_annotations(
        landmark_annotations(of_name, row.change, trusted, true, row.name), naming);
    rows.push_back(std::move(row));
  };
  for (const auto& [name, plain_attesters] : names) {
    const BuoyResolution resolution = resolve(name);
    switch (resolution.kind) {
      case BuoyResolution::Kind::kResolved: {
        // Taking the front relies on kResolved holding exactly one candidate.
        const AttestedVersion& only = resolution.candidates.front();
        annotate({name,
                  landmark_display_names(only.attesters, naming),
                  {},
                  {},
                  only.version,
                  LandmarkStatus::kResolved});
        break;
      }
      case BuoyResolution::Kind::kAmbiguous:
        // Each concurrent candidate becomes its own row, with the annotations made on that change
        // alone.
        for (const AttestedVersion& candidate : resolution.candidates) {
          annotate({name,
                    landmark_display_names(candidate.attesters, naming),
                    {},
                    {},
                    candidate.version,
                    LandmarkStatus::kAmbiguous});
        }
        break;
      case BuoyResolution::Kind::kNone:
        // With no candidate to take attesters from, the row lists each valid signer of the role,
        // trusted or not.
        annotate({name,
                  landmark_display_names({plain_attesters.begin(), plain_attesters.end()}, naming),
                  {},
                  {},
                  std::nullopt,
                  LandmarkStatus::kUnresolved});
        break;
    }
  }
  return rows;
}

std::vector<LandmarkRow> list_landmarks(const Workspace& workspace) {
  const AttesterNaming naming = load_attester_naming(workspace);
  const TrustVerifier trusted = build_trust_verifier(workspace, TrustPurpose::kStatements);
  // Holds a reference to the verifier, so it must not outlive this call.
  const TrustFn trust_fn = [&trusted](const codec::PublicKey& key) { return trusted(key); };
  // Each name resolves over its own records, not the whole set once per name.
  std::map<std::string, codec::AttestationMap, std::less<>> of_role;
  for (const auto& [key, record] : workspace.engine.attestations) {
    // Reserved records are left out because the groups serve free roles. A name that comes only
    // from a landmark record therefore has no group and resolves over the empty map.
    if (!codec::is_reserved_role(record.body)) of_role[record.body].emplace(key, record);
  }
  const codec::AttestationMap none;
  return landmark_rows(
      workspace.engine.attestations,
      [&](std::string_view name) {
        const auto found = of_role.find(name);
        return resolve_buoy_among(workspace, found == of_role.end() ? none : found->second, name,
                                  trust_fn)
            .resolution;
      },
      trusted, naming);
}

}  // namespace varn::work
