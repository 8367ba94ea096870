#pragma once
// Proving that what a forge sent for a job is the version the job names, before a byte of it is
// written: a sync bundle holding that version's node, the author's signature good, the node's
// content deriving that very id. Only then is the content opened with the keys the runner holds,
// split into what it can read and what it cannot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-net/runner_client.hpp"

namespace varn::work {

struct CheckedVersion {
  std::vector<std::pair<std::string, codec::Bytes>> opened;  // path order
  std::vector<std::string> unopened;                         // path order
  // How the version seals its pipeline file, when it has one: the steps' names are its content.
  std::optional<codec::Visibility> pipeline_visibility;
};

// Every deposit that opens to this runner offers its key; every key offered for an address is
// tried, so a wrong deposit after a good one cannot close a path. Nothing is written anywhere.
std::expected<CheckedVersion, std::string> check_fetched_version(
    const net::FetchedJob& fetched, const codec::Oid& version, const codec::IdentityKeypair& runner,
    std::uint64_t now);

}  // namespace varn::work
