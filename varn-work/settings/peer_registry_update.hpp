#pragma once
// The peer registry as the verbs that change or show it read it: strictly. A registry that did
// not read cleanly is never rewritten (that would drop every peer it holds) and is not shown as
// empty; a change reads and replaces the file under the store lock, so concurrent changes each
// keep the other's.

#include <expected>
#include <filesystem>
#include <functional>

#include "varn-core/store/layout.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

// Reads `<store>/peers`, applies the change and replaces the file, holding the store lock from
// the read to the rename. A file that exists but cannot be read is refused with
// "refusing to rewrite {path}: it exists but could not be read ({error}), and rewriting it would
// drop every peer it holds — repair or move the file, then run this again"; nothing is written.
std::expected<void, CliError> update_peer_registry(
    const core::StoreLayout& layout, const std::function<void(identity::PeerRegistry&)>& change);

// The same for `<store>/runners`, the keys trusted for pipeline verdicts alone; the refusal says
// "every runner it holds".
std::expected<void, CliError> update_runner_registry(
    const core::StoreLayout& layout, const std::function<void(identity::PeerRegistry&)>& change);

// `<store>/peers` for a listing; a file that exists but cannot be read is an error naming it.
std::expected<identity::PeerRegistry, CliError> load_peers_for_listing(
    const std::filesystem::path& store_dir);

}  // namespace varn::work
