#pragma once
// What a remote lacks of this position: asked of the remote as its declared heads over an empty
// payload and compared locally, so the question reveals no per-path access pattern.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

struct UnpushedProbe {
  enum class Refusal : std::uint8_t {
    kAnswered = 0,
    kNoRemote = 1,    // no remote to compare against
    kUnreached = 2,   // the remote could not be reached
    kUnreadable = 3,  // it answered with something that is not a readable head set
  };
  std::string remote;                            // the name (or URL) asked
  std::vector<codec::Oid> unpushed;              // local versions the remote does not have
  std::vector<codec::Oid> unknown_remote_heads;  // declared heads the local graph lacks
  std::string reason;                            // the detail of a refusal
  Refusal refusal = Refusal::kAnswered;
};

// Resolves the remote (the name given, else the configured default, else "origin") and asks it.
// Fails only when the remote cannot be resolved because a configuration file cannot be read.
std::expected<UnpushedProbe, CliError> query_unpushed(const Workspace& workspace,
                                                      const std::optional<std::string>& remote);

// The comparison once the remote has declared its heads; refusal kAnswered.
UnpushedProbe log_unpushed(std::string remote, const Workspace& workspace,
                           std::span<const codec::Oid> declared_heads);

// The error a refused probe becomes (code error). The probe's refusal must not be kAnswered.
CliError unpushed_refusal(const UnpushedProbe& probe);

}  // namespace varn::work
