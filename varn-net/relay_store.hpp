#pragma once
// The relay's store directory as the maintenance verbs see it: recognised by its `role` marker,
// opened with both parts, collected and counted like a repository's store plus the staging files
// of its grant mailbox. The relay server itself builds on these.

#include <filesystem>
#include <string>

#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

// True when the directory's `role` file, trimmed, reads exactly "relay".
bool is_relay_store(const std::filesystem::path& dir);

// Loads an existing relay store with both parts.
NetResult<core::Engine> open_relay_store(const std::filesystem::path& dir);

// The store's collection, then the grant mailbox's interrupted writes (deleted unless dry run).
NetResult<core::GcReport> relay_collect(core::Engine& engine, const std::filesystem::path& dir,
                                        bool dry_run, bool pack);

// The store's census plus the grant mailbox's interrupted writes among its stages.
NetResult<core::StoreCensus> relay_store_census(const core::Engine& engine,
                                                const std::filesystem::path& dir);

}  // namespace varn::net
