#pragma once
// The two sides of a tree comparison as the comparison reads them, and the printable difference
// rows a comparison ends in. A side is nothing, a recorded version, or the working copy held in
// memory; building one reads the graph and the keys but writes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

struct Workspace;
struct TreeComparison;

// One side of a comparison: no tree, the version with the id, or the working copy.
struct SideSpec {
  enum class Tag : std::uint8_t { kNone = 0, kVersion = 1, kWorkingCopy = 2 };
  Tag tag = Tag::kNone;
  codec::Oid version{};  // read for kVersion only

  static SideSpec none() { return {}; }
  static SideSpec at(const codec::Oid& version) { return {Tag::kVersion, version}; }
  static SideSpec working_copy() { return {Tag::kWorkingCopy, {}}; }
  // The version when there is one, else no tree.
  static SideSpec at_or_none(const std::optional<codec::Oid>& version) {
    return version ? at(*version) : none();
  }
};

// A side made ready for comparison.
struct TreeSide {
  // A version's manifest entries (the sealed objects' addresses); for the working copy the
  // BLAKE3 digest of each file's bytes.
  codec::ManifestMap entries;
  // The working copy's bytes; empty for a version.
  std::map<std::string, codec::Bytes, codec::PathLess> contents;
  // A version's paths this identity can open; every path of the working copy.
  core::PathSet readable;
  std::optional<codec::Oid> version;
  bool is_working_copy = false;
  // A working copy made from a capture holds no bytes: they are read from this root when a
  // comparison needs them.
  std::optional<std::filesystem::path> unread_root;
  // The working copy's links inside the tree, when it was captured with them.
  CapturedLinks links;
};

// A printable difference row. It is the renderers' path head: the reported side is the left one
// for a removed path and the right one otherwise, and `sealed` says that side's readable set
// lacks the path.
using DiffRow = PathChange;

// Working-copy data from files read whole, in order; a later entry of a path replaces an earlier
// one. The span form copies the bytes, the vector form takes them over.
TreeSide working_copy_from_entries(std::span<const capture::WorkingEntry> entries);
TreeSide working_copy_from_entries(std::vector<capture::WorkingEntry>&& entries);
// Working-copy data from a capture: its digests; the bytes are read from its root when needed.
TreeSide working_copy_from_capture(const TreeCapture& capture);
// The working copy's bytes at a path it holds: kept in the side, else read now; none when the
// file cannot be read.
std::optional<codec::Bytes> working_file_bytes(const TreeSide& side, std::string_view path);

// The side a spec names. A version's readable paths are judged after the due escrowed keys are
// released at the handle's clock; an unknown version gives empty maps. The working copy is the
// data handed in (an empty side without any).
TreeSide build_tree_side(Workspace& workspace, const SideSpec& spec,
                         std::optional<TreeSide> working_copy);

// The rows of the comparison's changed paths, in its path order, each with the published flag of
// its reported side: for the working copy the seal its capture decided (the first matching rule of
// the comparison's attribute rules, but for a link), for a version whether the engine reports the
// object published (a failure is not).
std::vector<DiffRow> tree_diff_paths(const Workspace& workspace, const TreeComparison& comparison);

}  // namespace varn::work
