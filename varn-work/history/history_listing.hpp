#pragma once
// What `log` and `shortlog` read: every live version as rows newest first, cut into one section
// per live head when the graph has forked, with the working change as a footer; and its
// narrowing by a selector or revset, by what a remote lacks, and by a path.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

struct Workspace;

struct LogRowAttestation {
  codec::PublicKey attester;
  std::string role;
  bool operator==(const LogRowAttestation&) const = default;
};

// One listed version.
struct LogRow {
  std::optional<std::int64_t> authored_at;  // advisory, never an ordering input
  std::string message;
  std::vector<LogRowAttestation> attestations;
  std::vector<codec::Oid> parents;  // recorded order
  codec::Oid version;
  std::uint64_t total = 0;       // manifest entries
  std::uint64_t restricted = 0;  // entries sealed to a holder list (published ones included)
  std::uint64_t embargoed = 0;
  std::optional<codec::ChangeId> change;
  std::optional<codec::PublicKey> author_key;
  bool operator==(const LogRow&) const = default;
};

// The working change as the listing and `status` describe it.
struct WorkingFooter {
  std::string description;  // recorded description, or "(working change)"
  codec::Oid version;       // the recorded version, or the id the capture would be recorded under
  std::optional<codec::ChangeId> change;
  bool empty = false;
  // The captured tree, digests only: the files the stat cache could not vouch for were read and
  // hashed one at a time, and none is held.
  TreeCapture capture;
};

struct HistoryListing {
  std::vector<LogRow> rows;  // the single list; empty when sectioned
  std::optional<WorkingFooter> working;
  std::optional<std::vector<codec::Oid>> heads;  // present exactly when sectioned: live heads
  std::vector<std::vector<LogRow>> sections;     // one per live head, in the order of heads
  std::vector<LogRow> shared;                    // reached by more than one live head
  std::vector<LogRow> orphans;                   // live, reached by no live head
  std::set<codec::ChangeId> divergent;
  // Why the working change is left out when its tree could not be captured: the history is still
  // the answer, and this says what is missing from it.
  std::optional<std::string> working_left_out;

  bool sectioned() const { return heads.has_value(); }
  // No rows in the single list, not sectioned, no working footer.
  bool empty() const { return rows.empty() && !sectioned() && !working; }
};

// The `--unpushed` narrowing: present when asked for; the inner value names the remote.
using UnpushedOption = std::optional<std::optional<std::string>>;

std::expected<HistoryListing, CliError> build_history_listing(Workspace& workspace);

// Absent when the handle has no working change. Captures the working tree, which may refresh
// the stat cache. A caller that shows no version for an empty working change asks for the id
// only when it differs from its base (`kWhenChanged`): the footer's version is then zero when
// empty, and hashing it is not paid for.
std::expected<std::optional<WorkingFooter>, CliError> status_snapshot(
    Workspace& workspace, core::PreviewId want_id = core::PreviewId::kAlways);

// The listing narrowed by a selector or revset, by what a remote lacks and by a path. With a
// limit, each list holds only its first `limit` rows (one when the limit is 0, so that an empty
// list is still told from a cut one): what `log -n` ships, built without walking a single list
// past it. A forked history and a path still read every version (which heads reach it, which
// names the path had).
std::expected<HistoryListing, CliError> scope_history_listing(
    Workspace& workspace, const std::optional<std::string>& argument,
    const std::optional<std::string>& path, const UnpushedOption& unpushed,
    std::optional<std::uint64_t> limit = std::nullopt,
    core::PreviewId want_id = core::PreviewId::kAlways);

// The first line of a message without its line ending; empty for an empty message or one that
// begins with a line ending.
std::string message_subject(std::string_view message);

// The rows of a listing in the order `log` ships them: the single list, then (sectioned) the rows
// no live head reaches, each head's section and the shared history. Each list is capped by itself
// at the limit, newest first, so a fork is never hidden by one head spending a global budget. The
// pointers stay valid while the listing lives; the working footer is not a row.
std::vector<const LogRow*> collect_listing_rows(const HistoryListing& listing,
                                                std::optional<std::uint64_t> limit);

}  // namespace varn::work
