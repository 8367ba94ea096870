#pragma once
// Writing an engine back to its store at the end of a recording verb. The store-wide part goes
// first: new objects (content-addressed, so without the lock), then, under `store.lock`, every
// forward-only record file merged with what is on disk at that moment, so nothing another process
// recorded since this verb loaded is lost. The position's own view is written after, and only
// when the position on disk is still as this verb read it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// What a persist that succeeded wants the user told: steps that failed without failing the
// persist (a held burn request that could not be filed). The caller prints them.
struct PersistReport {
  std::vector<std::string> warnings;
};

// The new objects, then under the store lock the identity name and the record files (grants,
// keyring, escrow, graph, deposits, purges, held purge requests, attestations, burn tombstones),
// each merged with the file on disk. Needs both parts of the engine. What was written before a
// failure stays written; the next persist completes it.
codec::CodecResult<PersistReport> persist_engine_state(Engine& engine, const StoreLayout& layout);

// When the working versions the view drops leave the `working-change` file: at once, after the
// heads; or later, through settle_working_change, once the caller has written the other names
// for them (the position's working slot).
enum class WorkingSettle : std::uint8_t { kNow, kLater };

// The position's `working-change`, `heads`, `conflicts` and `resolved`, then a new baseline. The
// caller holds the store lock and has checked that the position did not move. A working version
// the view drops stays in the file until nothing names it, so a crash part way never leaves a
// name for a version stored nowhere. Answers whether a settle is still to be made.
codec::CodecResult<bool> persist_graph_view(Engine& engine, const StoreLayout& layout,
                                            WorkingSettle settle);
// Writes the `working-change` file holding exactly the engine's working versions.
codec::CodecResult<void> settle_working_change(Engine& engine, const StoreLayout& layout);

// The whole engine persist: the store-wide records, then, when this verb changed the position's
// graph view, under the store lock the position check and the view. A position another process
// moved is not written: Backend carrying the race text, the store-wide records staying written.
codec::CodecResult<PersistReport> persist_engine_checked(Engine& engine, const StoreLayout& layout);
// The same for a bare store directory (a relay's), whose two directories are the path.
codec::CodecResult<PersistReport> persist_engine_at(Engine& engine,
                                                    const std::filesystem::path& store_dir);

}  // namespace varn::core
