#pragma once
// The engine half of recording the working change: the captured working tree becomes a new,
// unsigned version of the change the position works on. Unchanged content keeps the object that
// already holds it; only new content is sealed, on every core the process may use.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

// One file of the working tree as the recording receives it.
struct WorkingFile {
  std::string path;
  codec::Oid digest;  // BLAKE3 of its bytes
  codec::Visibility visibility;
  bool published = false;  // the path's `.varnattributes` rule publishes it
};

// The bytes of the file at an index of the request's list, asked for only when its content must
// be sealed. Called from several threads at once.
using WorkingBytes = std::function<codec::CodecResult<codec::Bytes>(std::size_t index)>;

// A file to seal from disk piece by piece rather than from bytes in memory: its open descriptor
// and its size when it was opened, and the name messages give it.
struct WorkingStream {
  OwnedFd fd;
  std::uint64_t size = 0;
  std::string shown;
};

// Asked first for each file whose content must be sealed, from several threads at once: a stream
// is sealed straight into the objects directory; none falls back to the file's bytes.
using WorkingStreams =
    std::function<codec::CodecResult<std::optional<WorkingStream>>(std::size_t index)>;

struct WorkingVersionRequest {
  std::optional<codec::Oid> base;
  // The working version this one replaces, when the position already records one.
  std::optional<codec::Oid> replaced;
  std::span<const WorkingFile> files;  // path order
  WorkingBytes bytes;
  WorkingStreams streams;  // optional
  std::string description;
  std::uint64_t now = 0;
  std::span<const std::string> allowed_demotions;
  // Paths the verb wrote over content this identity cannot read, its result decided by content
  // address (a pick): the file replaces that content instead of being refused.
  std::span<const std::string> overwrite_unseen;
  // The change id minted for the next working change, when the position holds one.
  std::optional<codec::ChangeId> pending_change;
};

// Builds and adds the version; a replaced working version leaves the graph. Refused with the
// Demotion error for paths whose new seal lets in a reader the recorded one kept out (judged at
// `now`: a wider tier, an embargo already open, more holders, publication) without an allowance,
// and with "sealed content exists at {}; cannot overwrite content you can't see — …" (saying how
// to move the file aside) for a file on disk where the previous tree holds content this identity
// cannot read. Every path whose content
// came from the working tree is entered in the engine's materialized record (its digest, then the
// address now holding that content), so the rest of the verb knows what the disk shows.
codec::CodecResult<codec::Oid> write_working_version(Engine& engine,
                                                     const WorkingVersionRequest& request);

// The materialized record's value for a path: the digest of the bytes on disk, then the address
// of the object holding them.
std::array<std::uint8_t, 64> materialized_value(const codec::Oid& digest,
                                                const codec::Oid& address);
// The address half of a materialized record's value.
codec::Oid materialized_address(const std::array<std::uint8_t, 64>& value);

// The paths of the version whose entry names the object the materialized record says the disk
// already shows there: writing them again would rewrite the same bytes.
PathSet paths_already_on_disk(const Engine& engine, const codec::Oid& version);

}  // namespace varn::core
