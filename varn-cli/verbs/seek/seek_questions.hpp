#pragma once
// Which versions a question on a varn repository reads, and the one road that writes a recorded
// path's bytes. Both refuse a `--at` that names nothing rather than answer emptily.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_host.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// Every change `--at` names, in the order it names them; without it, the one version the
// position reads (its recorded working change, else its pinned tip, else its first head).
std::expected<std::vector<codec::Oid>, CliError> seek_at_list(Workspace& workspace,
                                                              const std::optional<std::string>& at);

// The path's recorded bytes at the one change `--at` names, else at the version the at list
// holds: a listing and a read of one invocation always read the same version. On a host's cache
// position (`host`) the path's body is fetched first when the version records it.
std::expected<codec::Bytes, CliError> seek_read(Workspace& workspace, const HostPosition* host,
                                                const std::optional<std::string>& at,
                                                std::span<const codec::Oid> at_list,
                                                std::string_view path);

// A read answered from a cache inside --fresh says so on standard error, before its bytes.
void seek_fresh_read_note(const Freshness& freshness);

}  // namespace varn::cli
