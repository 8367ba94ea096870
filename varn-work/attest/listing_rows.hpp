#pragma once
// The rows the attestation lane's listings hand to their renderers: records (raw from the set, or
// folded from the note register), grants of the audit trail, and landmarks with what they
// resolve to.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct RecordRow {
  std::string attester_name;
  std::string role;  // as recorded
  codec::Oid subject;
  codec::PublicKey signer;
  bool folded = false;
};

struct GrantRow {
  std::optional<std::uint64_t> expires_at;
  std::string grantee;
  codec::Oid object;
  codec::PublicKey grantee_key;  // all zero: none
  codec::PublicKey grantor_key;  // all zero: none (a grant from a file)
  std::uint64_t granted_at = 0;
};

// Records and, for the manifest, grants; the human text is built by the verb.
struct AttestationRows {
  std::vector<RecordRow> records;
  std::string text;
  std::optional<std::vector<GrantRow>> grants;
};

enum class LandmarkStatus : std::uint8_t { kResolved, kAmbiguous, kUnresolved };

// (attester name, text) of a landmark message or a retirement reason.
using Annotation = std::pair<std::string, std::string>;

struct LandmarkRow {
  std::string name;
  std::vector<std::string> attesters;
  std::vector<Annotation> messages;
  std::vector<Annotation> retirements;
  std::optional<codec::Oid> change;
  LandmarkStatus status = LandmarkStatus::kUnresolved;
};

}  // namespace varn::work
