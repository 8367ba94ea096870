#pragma once
// The content of one path at each of a list of versions, for the history editors that read a
// path's lineage (absorb reads it to attribute the parent's lines and to check where its hunks
// will be carried).

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::work {

struct Workspace;

struct VersionContentRow {
  // The path's bytes at the version: empty when the path is absent there, none when its object
  // could not be opened.
  std::optional<codec::Bytes> content;
  codec::Oid version{};
  // Read by the line attribution: the version may not be named as a line's origin, and the walk
  // was cut at it. Always clear here.
  bool ignored = false;
  bool boundary = false;
};

// One row per pair of a version and the path's content address there (none: absent), in the
// order given. Due escrowed keys are released before each open, so an embargo that has passed by
// the handle's clock opens. Never fails: an object that cannot be opened gives a row without
// content, and the reading goes on.
std::vector<VersionContentRow> path_contents_by_version(
    Workspace& workspace,
    std::span<const std::pair<codec::Oid, std::optional<codec::Oid>>> versions);

}  // namespace varn::work
