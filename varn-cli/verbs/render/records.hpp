#pragma once
// Machine records several verbs return, with their porcelain rows and JSON documents: the buoy
// answer, lane rows, the status answer, tree rows and merge verdicts. `RecordOutcome` pairs one
// of them with the human text the verb prepared and renders whichever shape was asked for.
//
// Porcelain rows never let a name forge a row or a field: a text field holding a tab, a line
// break or another control character is written as "-". JSON carries every text in full,
// escaped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/render/reports.hpp"

namespace varn::cli {

struct Retirement {
  std::string reason;  // may be empty
  codec::PublicKey attester;
};

struct BuoyCandidate {
  codec::Oid change;
  std::vector<codec::PublicKey> attesters;
  std::vector<Retirement> retirements;
};

struct BuoyResolved {
  codec::Oid buoy;
  std::vector<codec::PublicKey> attesters;
  std::vector<Retirement> retirements;
};
struct BuoyAmbiguous {
  std::vector<BuoyCandidate> candidates;
};
struct BuoyNone {};

// The resolution of one role name.
struct BuoyAnswer {
  std::string role;
  std::variant<BuoyResolved, BuoyAmbiguous, BuoyNone> resolution;
};

enum class Dirtiness : std::uint8_t { kClean, kDirty, kUnknown };

struct LaneStatusRow {
  std::string id;
  std::optional<std::string> name;
  std::filesystem::path path;
  std::optional<codec::Oid> tip;
  std::optional<std::string> change;
  std::optional<std::uint64_t> pr;  // the lane's in-flight PR
  Dirtiness dirty = Dirtiness::kUnknown;
  std::uint64_t heartbeat_age = 0;  // seconds since the last heartbeat
  bool landed = false;
  bool stale = false;
  bool unsealed = false;
};

struct TreeRow {
  std::filesystem::path path;
  codec::Visibility visibility;
  bool published = false;
};

struct RemoteProbe {
  enum class State : std::uint8_t { kDeclared = 0, kUnconfigured = 1, kOffline = 2, kUnusable = 3 };
  std::string name;
  State state = State::kDeclared;
  std::optional<std::uint64_t> unpushed;
  std::optional<std::uint64_t> unpulled;
  std::optional<std::uint64_t> unheld_heads;
  std::string why;
};

struct StatusAnswer {
  std::optional<codec::ChangeId> change;
  std::optional<codec::Oid> version;
  std::vector<TreeRow> working;
  std::optional<RemoteProbe> remote;
};

// One path of a merge or ingest outcome; only a conflict carries the two addresses.
struct PathVerdict {
  std::filesystem::path path;
  PathOutcome kind = PathOutcome::kConverged;
  std::optional<codec::Oid> base;
  std::optional<codec::Oid> incoming;
};

// A merge report's verdicts as rows: the outcome of each path in path order, and the two
// addresses of a conflict. Their human rows' entries are `merge_report_entries`.
std::vector<PathVerdict> merge_report_verdicts(const core::MergeReport& verdicts);

// Decimal text, or "-" when absent.
std::string opt_count_or_dash(const std::optional<std::uint64_t>& value);

std::string buoy_porcelain(const BuoyAnswer& answer);
std::string buoy_json(const BuoyAnswer& answer);
// The members ,"retired":…,"retirements":[…] of a buoy or candidate object.
void write_json_retirements(const std::vector<Retirement>& retirements, std::string& out);

std::string lanes_porcelain(const std::vector<LaneStatusRow>& lanes);
std::string lanes_json(const std::vector<LaneStatusRow>& lanes);

std::string status_porcelain(const StatusAnswer& status);
std::string status_json(const StatusAnswer& status);

std::string policy_rows(const std::vector<TreeRow>& rows);
std::string policy_rows_json(const std::vector<TreeRow>& rows);

std::string verdicts_porcelain(const std::vector<PathVerdict>& verdicts);
std::string verdicts_json(const std::vector<PathVerdict>& verdicts);

// Shape selection for each record, so one outcome type serves them all.
inline std::string record_porcelain(const BuoyAnswer& r) {
  return buoy_porcelain(r);
}
inline std::string record_json(const BuoyAnswer& r) {
  return buoy_json(r);
}
inline std::string record_porcelain(const std::vector<LaneStatusRow>& r) {
  return lanes_porcelain(r);
}
inline std::string record_json(const std::vector<LaneStatusRow>& r) {
  return lanes_json(r);
}
inline std::string record_porcelain(const StatusAnswer& r) {
  return status_porcelain(r);
}
inline std::string record_json(const StatusAnswer& r) {
  return status_json(r);
}
inline std::string record_porcelain(const std::vector<TreeRow>& r) {
  return policy_rows(r);
}
inline std::string record_json(const std::vector<TreeRow>& r) {
  return policy_rows_json(r);
}
inline std::string record_porcelain(const std::vector<PathVerdict>& r) {
  return verdicts_porcelain(r);
}
inline std::string record_json(const std::vector<PathVerdict>& r) {
  return verdicts_json(r);
}

// The human text the verb prepared, plus a machine record: mode 0 the text, mode 1 the
// record's porcelain rows, mode 2 its JSON document and one line feed. No raw bytes, no note;
// the status the verb gave, 0 unless said.
template <class Record>
class RecordOutcome : public Outcome {
 public:
  RecordOutcome(std::string human, Record record, std::uint8_t status = 0)
      : human_(std::move(human)), record_(std::move(record)), status_(status) {}
  std::uint8_t exit_status() const override { return status_; }
  std::string render(OutputMode mode) const override {
    switch (mode) {
      case OutputMode::kPorcelain:
        return record_porcelain(record_);
      case OutputMode::kJson:
        return record_json(record_) + "\n";
      case OutputMode::kHuman:
        break;
    }
    return human_;
  }
  const Record& record() const { return record_; }

 private:
  std::string human_;
  Record record_;
  std::uint8_t status_;
};

// What the merge and ingest verbs return: their human text and one verdict row per path.
using VerdictReport = RecordOutcome<std::vector<PathVerdict>>;

template <class Record>
OutcomePtr record_outcome(std::string human, Record record, std::uint8_t status = 0) {
  return std::make_unique<RecordOutcome<Record>>(std::move(human), std::move(record), status);
}

}  // namespace varn::cli
