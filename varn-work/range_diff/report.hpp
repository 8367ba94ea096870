#pragma once
// The text of a range-diff report: one row per pairing entry, the warnings that qualify a row,
// the header and count line above the rows and the note about pairs nothing could be shown for.
// Subjects come from recorded descriptions, which may be a peer's, so rows show them caged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/range_diff/series.hpp"

namespace varn::work::range_diff {

enum class PairStatus : std::uint8_t {
  kSameVersion = 0,
  kSameContent = 1,
  kMessageOnly = 2,
  kDiffers = 3,
  kNotReadable = 4,
  kLeftOnly = 5,
  kRightOnly = 6,
};

std::string_view status_word(PairStatus status);

// What a report reads about each version of either side.
struct VersionSummary {
  std::string subject;              // the description's first line; empty without one
  std::vector<codec::Oid> parents;  // in order, the first parent first
};

VersionSummary summarize_version(const std::optional<std::string>& description,
                                 std::vector<codec::Oid> parents);

// The status of a pair of two different versions from the delta between them: its row count and
// how many of those rows hold nothing readable for this identity.
PairStatus pair_status_of_delta(std::size_t rows, std::size_t unreadable_rows,
                                std::string_view left_subject, std::string_view right_subject);

std::string render_range_row(const PairedEntry& pair, PairStatus status,
                             std::string_view right_subject);

enum class SeriesSide : std::uint8_t { kLeft, kRight };

std::string render_unpaired_row(SeriesSide side, std::size_t position, const codec::Oid& version,
                                std::string_view subject);

// The line under an unpaired row; none for a change id held on one side only.
std::optional<std::string> unpaired_warning(UnpairedReason reason);

// The line under a pair whose two versions stand on different bases; none when the parent lists
// are equal or either version stands on the other.
std::optional<std::string> base_warning(const codec::Oid& left_version,
                                        const std::vector<codec::Oid>& left_parents,
                                        const codec::Oid& right_version,
                                        const std::vector<codec::Oid>& right_parents);

std::string report_header(std::string_view left_expression, std::size_t left_members,
                          std::string_view right_expression, std::size_t right_members);

std::string count_line(std::size_t pairs, std::size_t left_only, std::size_t right_only);

// Empty when no pair was skipped; the short change ids in entry order otherwise.
std::string skipped_note(const std::vector<std::string>& skipped_changes);

}  // namespace varn::work::range_diff
