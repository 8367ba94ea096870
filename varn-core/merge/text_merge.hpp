#pragma once
// Line-level merging of one path's bytes, and the line-set containment test the tree merge uses
// when two sides added a path without a usable base. Bytes are taken as they are: no decoding,
// no line-ending change.

#include <optional>
#include <set>
#include <string>

#include "varn-codec/wire.hpp"

namespace varn::core {

// The three-way merge of base, ours and theirs; none when the sides conflict. Conflicted output
// is never returned, so no conflict markers reach anything.
std::optional<codec::Bytes> merge_text(codec::ByteView base, codec::ByteView ours,
                                       codec::ByteView theirs);

// The pieces of the text split at every line feed; equal pieces collapse.
std::set<std::string> line_set(codec::ByteView text);
// Every piece of inner's line set is a piece of outer's.
bool line_set_contains(codec::ByteView inner, codec::ByteView outer);

}  // namespace varn::core
