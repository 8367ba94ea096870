#pragma once
// The steps a push to a forge has and a push to a relay lacks: the forge keeps one head set per
// repository and moves it only through one compare-and-swap ingest, so the push checks the
// forge's heads before anything travels, refuses to upload changes whose objects the forge
// cannot get, watches what each upload leaves deferred, and asks the forge to move its heads
// once everything is up.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/sync/attestation_delivery.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// The heads this position declares to a forge: the graph's heads the abandoned record leaves
// live, less the unsigned working change.
std::vector<codec::Oid> declared_heads_of(std::vector<codec::Oid> heads,
                                          const std::set<codec::Oid>& abandoned,
                                          const std::set<codec::Oid>& unsigned_ids);
// The same for the workspace; a failure to read the abandoned record is the error.
std::expected<std::vector<codec::Oid>, CliError> check_pushable(const Workspace& workspace);

// Of the forge heads the declared heads do not reach, those the abandoned record names or that a
// declared head supersedes, in the forge's order.
std::vector<codec::Oid> retired_forge_heads(const core::Engine& engine,
                                            std::span<const codec::Oid> forge_heads,
                                            std::span<const codec::Oid> declared,
                                            const std::set<codec::Oid>& abandoned);

// The forge heads this position has not taken in: held nowhere here, reached by no declared
// head and not retired. Zero lets the push go on.
std::size_t forge_heads_not_taken_in(const core::Engine& engine,
                                     std::span<const codec::Oid> forge_heads,
                                     std::span<const codec::Oid> declared,
                                     const std::set<codec::Oid>& abandoned);
std::string heads_not_taken_in_refusal(std::size_t count, bool shallow);

// What a forge asked for, split by what this store can send.
struct ForgeAsk {
  std::vector<codec::Oid> sending;  // held here, ascending, each once
  std::vector<codec::Oid> burned;   // this position burned them
  std::vector<codec::Oid> not_held;
};
// `held[i]` tells whether the store holds `asked[i]`.
ForgeAsk split_forge_ask(std::span<const codec::Oid> asked, const std::vector<bool>& held,
                         const core::BurnLog& burn);
// The refusal when some asked object cannot be sent; none when every one can.
std::optional<std::string> forge_objects_refusal(std::string_view url, const ForgeAsk& ask);

// The refusal when a batch's answer reports more changes deferred than the batch was expected to
// leave deferred; none otherwise.
std::optional<std::string> deferral_refusal(std::optional<std::uint64_t> reported,
                                            std::uint64_t expected);

// The refusals of an ingest the forge did not take.
std::string tip_moved_refusal(std::uint64_t base_generation, const codec::ForgeTip& current);
std::string undescended_refusal(std::size_t not_held, std::size_t held);

// The forge's part of a push, once the steps every push shares passed: what the forge holds,
// what it asks for, the upload, its report, the ingest, the late attestations and the runner
// keys. Everything it reports is written as it goes; a refusal is the error.
std::expected<void, CliError> push_to_forge(Workspace& workspace, std::string_view url,
                                            core::AttestationStance stance,
                                            const net::RecoverySleep& sleep);

// What an upload says once its batches are in, as both roads print it: the skipped-check warning
// for standard error (empty when the check ran), and the report for standard output.
struct UploadReport {
  std::string err;
  std::string out;
};
UploadReport upload_report(const std::optional<std::string>& skip_reason, std::size_t objects,
                           std::string_view shown_url, std::size_t batches,
                           std::optional<std::uint64_t> received, bool forge);

}  // namespace varn::work
