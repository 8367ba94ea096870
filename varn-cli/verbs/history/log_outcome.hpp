#pragma once
// What `log` answers: the rows a listing ships after `-n` and `--reverse`, with the edges the
// listing resolved between them, and the three shapes they are written in. The porcelain rows
// and the JSON document are frozen machine contracts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/history/history_listing.hpp"
#include "varn-work/render/log_header.hpp"

namespace varn::cli {

struct LogOutputRow {
  codec::Oid version;
  std::optional<codec::ChangeId> change;
  std::string subject;
  std::string message;
  std::string author;  // empty without an author key
  std::optional<codec::PublicKey> author_key;
  std::optional<std::int64_t> authored_at;  // advisory, never an ordering input
  std::uint64_t total = 0;
  std::uint64_t restricted = 0;
  std::uint64_t embargoed = 0;
  std::vector<codec::Oid> parents;  // recorded order
  // Positions, in the emitted order, of the recorded parents that are themselves emitted.
  std::vector<std::uint64_t> edges;
  std::vector<LogRowAttestation> attestations;
  bool elided = false;  // a recorded parent is not emitted
  bool merge = false;
  bool divergent = false;
  bool head = false;
};

struct LogWorkingRecord {
  codec::Oid version;
  std::optional<codec::ChangeId> change;
  std::string subject;
  std::string message;
  bool empty = false;
  bool divergent = false;
};

struct LogOutcome {
  std::string text;  // the human text; empty in machine modes
  std::vector<LogOutputRow> rows;
  std::optional<std::vector<codec::Oid>> heads;  // only for a sectioned listing
  std::optional<LogWorkingRecord> working;
};

// The count caps each list of the listing by itself; with `reverse` the whole selection is turned
// over. The working footer is never counted.
LogOutcome build_log_outcome(const HistoryListing& listing, std::optional<std::uint64_t> count,
                             bool reverse, const AuthorFormatter& author_of, std::string text);

std::string render_log_outcome(const LogOutcome& outcome, OutputMode mode);

}  // namespace varn::cli
