#pragma once
// Taking a received sync bundle into an engine that has no working tree: a relay taking a push
// in, or a listing reading a bundle it was handed. Every change signature is checked before
// anything is stored; attestations and purge records that do not hold up are dropped one by one
// without failing the rest. Nothing is persisted: the caller saves the engine afterwards.

#include <cstddef>
#include <optional>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// Refuses any bundle but a sync bundle (Backend) and, before anything is stored, the first change
// whose id or signature does not hold (BadChangeSignature). Then keeps each attestation that
// verifies, runs the purge records through the purge intake, files the sealed objects (strict,
// with the key the bundle carries for each), passes on every accepted burn request and, only when
// the sender is known and the trust policy honours it, each accepted maroon record, and inserts
// the changes in bundle order.
codec::CodecResult<void> stow_sync_bundle(Engine& engine, codec::ByteView bundle_bytes,
                                          const std::optional<codec::PublicKey>& sender);
// The same with no sender known.
codec::CodecResult<void> stow_sync_bundle(Engine& engine, codec::ByteView bundle_bytes);

// What one stow filed, for a caller that saves only what the stow added: the addresses of the
// sealed objects the bundle carried, ascending.
struct StowedRecords {
  std::vector<codec::Oid> objects;
  std::size_t versions = 0;  // change records the bundle carried
};
// stow_sync_bundle, answering what it filed.
codec::CodecResult<StowedRecords> stow_sync_bundle_recorded(
    Engine& engine, codec::ByteView bundle_bytes, const std::optional<codec::PublicKey>& sender);

}  // namespace varn::core
