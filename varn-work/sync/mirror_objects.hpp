#pragma once
// One stored object read the way the git mirror's comparisons read it: with this identity's keys
// at the handle's clock, telling an object this identity may not open apart from a store fault.

#include <expected>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

namespace varn::work {

struct Workspace;

// The plaintext and the visibility the object is sealed under.
struct MirrorObject {
  codec::Bytes bytes;
  codec::Visibility visibility;
};

// The store holds the object but this identity cannot open it (no key, not a holder, or a
// running embargo). The visibility is the one the object records, so callers can still label it.
struct MirrorObjectNotReadable {
  codec::Visibility visibility;
};

using MirrorRead = std::variant<MirrorObject, MirrorObjectNotReadable>;

// Releases the escrowed keys due at the handle's clock first, so an embargo that has ended reads.
// Any other failure (an unknown address, a held object that does not decode) is the codec error.
std::expected<MirrorRead, codec::CodecError> read_object_for_mirror(Workspace& workspace,
                                                                    const codec::Oid& address);

}  // namespace varn::work
