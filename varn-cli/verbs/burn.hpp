#pragma once
// `varn burn <path> [--oid <hex>]`: destroys the stored bytes of every content recorded at one
// path (or of one named address), leaving a signed tombstone for each, and says how complete the
// destruction is.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-work/sync/grant_delivery.hpp"
#include "varn-work/sync/retention.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

class VerbArgs;

struct BurnReport {
  // (target, the path as given), in target order.
  std::vector<std::pair<codec::Oid, std::string>> destroyed;
  // Targets left in place because other paths record the same bytes, with those paths.
  std::vector<std::pair<codec::Oid, std::vector<std::string>>> kept;
  // (version id, git commit text) of the mirror commits that carried a destroyed target.
  std::vector<std::pair<codec::Oid, std::string>> mirror_commits;
  // Disclosed targets whose purge request could not be sent on, and why.
  std::vector<std::pair<codec::Oid, core::HereOnlyReason>> here_only;
  Disclosures disclosures;
  bool disclosed = false;
  // Working files on this machine whose bytes are a destroyed target's plaintext: the burn
  // destroys the store's copies, never a position's files. Each is the position ("the primary"
  // or "lane '<id>'"), its folder, and the path.
  struct PlaintextCopy {
    std::string position;
    std::string folder;
    std::string path;
    // Where the file lies and the position's own directory, for a file of its working tree;
    // empty for a copy `surface --force` moved aside, which no capture reads.
    std::filesystem::path root;
    std::filesystem::path position_dir;
  };
  std::vector<PlaintextCopy> plaintext_copies;
};

// Destroys and persists. A target stored inside a pack stops the persist after the tombstones
// were written: the barrier is recorded then (the destruction cannot be undone either way) and
// the persist's error is returned.
std::expected<BurnReport, CliError> burn_path(Workspace& workspace, const std::string& path,
                                              const std::optional<codec::Oid>& target);

// burn_path, every disclosure host asked through the client, the report, and the operation.
VerbResult burn_verb(Workspace& workspace, const std::string& path,
                     const std::optional<codec::Oid>& target, GrantClient& client);

// The report's text for the hosts' answers (in the disclosures' host order).
std::string render_burn_report(const BurnReport& report, const std::string& path,
                               std::span<const std::pair<std::string, RetentionClass>> hosts);

}  // namespace varn::cli
