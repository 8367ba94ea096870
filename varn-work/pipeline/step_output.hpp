#pragma once
// The step output reader: reading what a child process writes to a pipe, whole, on a thread of
// its own while the caller reads the child's other stream. A step's standard error matters only
// when the step fails, so the reader never fails: a read error ends the reading and keeps what
// came before it.

#include <cstdint>
#include <optional>
#include <vector>

#include "varn-core/store/atomic_file.hpp"

namespace varn::work {

// Reads the handle until the end of the stream (the writer's side closing counts as the end); a
// read failure of any other kind ends the reading, dropped, with the bytes already read kept.
// The handle is closed either way. With no handle, nothing is read.
std::vector<std::uint8_t> read_handle_to_end(std::optional<core::OwnedFd> handle);

// The whole body of the thread that drains a step's standard error: it owns the handle from its
// start and hands the bytes back through the join.
std::vector<std::uint8_t> drain_step_stderr(std::optional<core::OwnedFd> handle);

}  // namespace varn::work
