/*
 * Declares plain report structs and the functions that print them, so whoever does the work fills
 * a struct and needs no knowledge of the wording. Key names and retirements are passed as
 * callbacks and fetched during rendering.
 */
#pragma once
// The human reports of `id rotate`, `edit` and `buoy`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/render/grant_listings.hpp"

namespace varn::work {

struct RegrantBundle {
  std::filesystem::path path;
  std::optional<std::uint64_t> expires_at;  // the original grant's expiry
};

struct RotateReport {
  std::string name;
  std::string public_key;  // 64 hex digits
  std::filesystem::path archived_key;
  std::vector<RegrantBundle> bundles;
  // A zero count prints no line; the same holds for the next field.
  std::uint64_t expired_skipped = 0;
  std::uint64_t unheld_skipped = 0;
  // Inserted as it is, so it must bring its own indentation and final newline; when empty, the
  // whole mailmap step is left out.
  std::string mailmap_lines;  // possibly empty
};
std::string render_rotate_report(const RotateReport& report);

struct EditReport {
  codec::Oid version;  // reopened as the working change
  codec::ChangeId change;
};
std::string render_edit_report(const EditReport& report);

struct BuoyResolvedReport {
  std::string role;
  std::vector<codec::PublicKey> attesters;
  codec::Oid buoy;
};
struct BuoyCandidateReport {
  codec::Oid version;
  std::vector<codec::PublicKey> attesters;
};
// The candidates are printed in the order given, and their number appears in the heading.
struct BuoyAmbiguousReport {
  std::string role;
  std::vector<BuoyCandidateReport> candidates;
};
struct BuoyNoneReport {
  std::string role;
};
using BuoyReport = std::variant<BuoyResolvedReport, BuoyAmbiguousReport, BuoyNoneReport>;

// One signer's retirement of a version. A source returns an empty vector for a version nobody
// retired.
struct RetirementNote {
  codec::PublicKey signer;
  std::string reason;  // possibly empty
};
using RetirementSource = std::function<std::vector<RetirementNote>(const codec::Oid&)>;

std::string render_buoy_report(const BuoyReport& report, const KeyFormatter& name_of,
                               const RetirementSource& retirements);
void render_retirement_lines(const RetirementSource& retirements, const codec::Oid& version,
                             std::string_view indent, const KeyFormatter& name_of,
                             std::string& out);

}  // namespace varn::work
