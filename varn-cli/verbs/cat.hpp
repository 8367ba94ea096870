#pragma once
// `varn cat <path> [<selector>|<revset>]`: one path's recorded bytes, verbatim, at the current
// change or at the one change the argument names. A path that cannot be printed is refused with
// the reason and nothing on standard output: empty output would read as an empty file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
struct RecordedRead;
}  // namespace varn::work

namespace varn::cli {

// Why a recorded path's bytes cannot be had.
struct PathRefusal {
  enum class Kind : std::uint8_t {
    kNotInTree = 0,
    kBurned = 1,
    kStillEmbargoed = 2,
    kSealed = 3,
    // Restricted to this identity, read in a lane whose hold carries no restricted key.
    kLaneWithheld = 4,
    // The store does not hold the object the entry names: no key question arises.
    kMissing = 5,
    // Sealed, and a hard maroon this identity applied revoked its key of the object.
    kRevoked = 6,
  };
  Kind kind = Kind::kNotInTree;
  std::uint64_t reveal_at = 0;  // kStillEmbargoed only
  // kStillEmbargoed: whether this position holds the key the time check keeps shut (in its
  // escrow), or holds none at all.
  bool key_held = false;
  // kSealed: the holders a Restricted seal names, each once; empty when the seal names none
  // (another tier, or a list stripped of its names), where the refusal names this identity.
  std::vector<std::string> holders{};
};

// The refusal's text; restore and seek word the same cases with it. `object` is the entry's
// address when the read found one; `identity` is this repository's keyholder name and `now` the
// time content is judged at.
std::string describe_path_object(const PathRefusal& refusal, std::string_view path,
                                 const codec::Oid& version, const std::optional<codec::Oid>& object,
                                 std::string_view identity, std::uint64_t now);

// Whether this position holds a key for the object, released or still in escrow.
bool position_holds_key(const Workspace& workspace, const codec::Oid& object);

// The bytes of a read, or the refusal that says why they cannot be had.
std::expected<codec::Bytes, CliError> classify_read_outcome(const Workspace& workspace,
                                                            std::string_view path,
                                                            RecordedRead read);

// The bytes `cat` prints for the path at the named change (the current one without a word).
std::expected<codec::Bytes, CliError> cat_bytes(Workspace& workspace, std::string_view path,
                                                const std::optional<std::string>& change);

}  // namespace varn::cli
