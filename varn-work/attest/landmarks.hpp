#pragma once
// Landmarks: names given to changes by attestation, with signed messages and retirements beside
// them. Nothing is ever deleted; a retired landmark still resolves, and the listing says so.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/attest/buoy.hpp"
#include "varn-work/attest/listing_rows.hpp"
#include "varn-work/attest/notes_register.hpp"

namespace varn::work {

struct Workspace;

// Not empty and free of U+0001, which opens the landmark records' own namespace.
bool usable_landmark_name(std::string_view name);

// The messages (or, with `retire`, the retirements) of the landmark by trusted signers with a
// valid signature, on the change (on any change when none), by signer key then text bytes.
std::vector<std::pair<codec::PublicKey, std::string>> landmark_annotations(
    const codec::AttestationMap& records, const std::optional<codec::Oid>& change,
    const TrustFn& trusted, bool retire, std::string_view name);

using BuoyResolver = std::function<BuoyResolution(std::string_view name)>;

// One row per resolved name, one per ambiguous candidate, one per name that resolves nowhere; the
// names are every role ever validly attested (trusted or not) and every landmark record's name,
// in byte order.
std::vector<LandmarkRow> landmark_rows(const codec::AttestationMap& records,
                                       const BuoyResolver& resolve, const TrustFn& trusted,
                                       const AttesterNaming& naming);

std::vector<LandmarkRow> list_landmarks(const Workspace& workspace);

}  // namespace varn::work
