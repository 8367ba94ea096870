#pragma once
// `varn cat <path> [<selector>|<revset>]`: one path's recorded bytes, verbatim, at the current
// change or at the one change the argument names. A path that cannot be printed is refused with
// the reason and nothing on standard output: empty output would read as an empty file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::cli {

struct Workspace;
struct RecordedRead;

// Why a recorded path's bytes cannot be had.
struct PathRefusal {
  enum class Kind : std::uint8_t { kNotInTree = 0, kBurned = 1, kStillEmbargoed = 2, kSealed = 3 };
  Kind kind = Kind::kNotInTree;
  std::uint64_t reveal_at = 0;  // kStillEmbargoed only
};

// The refusal's text; restore and seek word the same four cases with it. `object` is the entry's
// address when the read found one; `identity` is this repository's keyholder name and `now` its
// clock.
std::string describe_path_object(const PathRefusal& refusal, std::string_view path,
                                 const codec::Oid& version, const std::optional<codec::Oid>& object,
                                 std::string_view identity, std::uint64_t now);

// The bytes of a read, or the refusal that says why they cannot be had.
std::expected<codec::Bytes, CliError> classify_read_outcome(const Workspace& workspace,
                                                            std::string_view path,
                                                            RecordedRead read);

// The bytes `cat` prints for the path at the named change (the current one without a word).
std::expected<codec::Bytes, CliError> cat_bytes(Workspace& workspace, std::string_view path,
                                                const std::optional<std::string>& change);

}  // namespace varn::cli
