#pragma once
// The mark a whole-tree write leaves in the position directory while it runs. The disk record
// cannot tell a file a write never reached from one the user removed, and it says nothing of a
// file still showing the version before: a write that stops part-way (a full disk, a kill) would
// leave `status` and `diff` calling the tree clean. The mark goes down before the first file is
// written and comes off once the write and its bookkeeping are done, so while it stands the tree
// is known to be short of the version named in it.

#include <expected>
#include <optional>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// A write of `target` onto the working tree is about to start.
std::expected<void, CliError> mark_tree_write(const Workspace& workspace, const codec::Oid& target);
// The write finished: the working tree shows what it was asked to.
std::expected<void, CliError> clear_tree_write(const Workspace& workspace);

// A write that started and never finished, with the version it was writing when the mark names
// one it can read. What stands at the mark's path and is no mark this build writes (a directory,
// a device, a file far past a version id's length) is refused naming the file.
struct UnfinishedTreeWrite {
  std::optional<codec::Oid> target;
};
std::expected<std::optional<UnfinishedTreeWrite>, CliError> unfinished_tree_write(
    const Workspace& workspace);

// The line `status` and `diff` show while a write stands unfinished; empty otherwise.
std::expected<std::string, CliError> unfinished_tree_write_line(const Workspace& workspace);

}  // namespace varn::work
