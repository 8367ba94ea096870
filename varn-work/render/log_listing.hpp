#pragma once
// The human listing of `log`: a flat table, one section per live head when the graph has
// diverged, or one drawing of the change graph in a gutter down the left (`--graph`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/render/log_header.hpp"

namespace varn::work {

struct DivergedListing {
  std::vector<codec::Oid> heads;                // head order
  std::vector<std::vector<LogEntry>> sections;  // one per head, same order
  std::vector<LogEntry> shared;                 // history the heads share
  std::vector<LogEntry> superseded;             // live changes no head reaches
};

struct LogListing {
  std::vector<LogEntry> rows;  // listing order, newest first
  std::optional<WorkingEntry> working;
  std::optional<DivergedListing> diverged;
  MarkedIds marked_ids;
};

struct LogDisplay {
  std::optional<std::uint64_t> cap;  // -n
  bool oneline = false;
  bool reverse = false;
  bool graph = false;
};

// A gutter wider than this is cut here: a hostile history with thousands of concurrent lines
// gets a clipped drawing, not a refusal.
inline constexpr std::size_t kGraphGutterLimit = 65535;

struct LogListingContext {
  AuthorFormatter author_of;
  std::string working_author;
  bool pull_hint = false;  // a remote is configured, so the hint names `pull`
  std::optional<std::string> divergence_note;
  // Heads sharing no ancestor with this line: no converge or pull folds them, only a merge.
  std::vector<codec::Oid> unrelated;
  std::size_t gutter_limit = kGraphGutterLimit;
};

std::string render_log_listing(const LogListing& listing, const LogDisplay& display,
                               const LogListingContext& context);

}  // namespace varn::work
