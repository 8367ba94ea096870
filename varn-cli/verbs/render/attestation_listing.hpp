#pragma once
// The attestation lane's two listings as outcomes: records (raw or folded) with the manifest's
// grants, and landmarks. Human text is the verb's; porcelain and JSON are built here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/attest/listing_rows.hpp"

namespace varn::cli {

// How a role text reads: a plain role, a landmark's message or retirement, a note (or its
// removal), or a reserved record naming nothing.
struct RoleView {
  std::string kind;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> name;
  std::optional<std::string> text;
  bool removed = false;
  bool operator==(const RoleView&) const = default;
};

RoleView role_view(std::string_view role);

// The last field of a row: the text (TABs kept), "-" for none or empty, or "-" flagged
// "unprintable" when a control character (other than TAB) or a line separator could split it.
struct PorcelainCell {
  std::string text;
  bool unprintable = false;
};
PorcelainCell porcelain_cell(const std::optional<std::string>& text);

// [{"attester":…,"<key>":…},…]
void write_annotations(const std::vector<Annotation>& items, std::string_view key,
                       std::string& out);

class AttestationListing : public Outcome {
 public:
  explicit AttestationListing(AttestationRows rows) : rows_(std::move(rows)) {}
  std::string render(OutputMode mode) const override;

 private:
  AttestationRows rows_;
};

class LandmarkListing : public Outcome {
 public:
  explicit LandmarkListing(std::vector<LandmarkRow> rows) : rows_(std::move(rows)) {}
  std::string render(OutputMode mode) const override;

 private:
  std::vector<LandmarkRow> rows_;
};

}  // namespace varn::cli
