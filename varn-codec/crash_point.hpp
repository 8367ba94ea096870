#pragma once
// The fault seam of test builds. Each durable step of the store (a write, flush, rename or
// removal of a file that holds state, and each step of a lock file) names itself here first, so a
// test can end the process at the n-th step as `kill -9` would and then look at what the store
// holds. Built with VARN_CRASH_POINTS only: anywhere else a step costs nothing and no setting is
// read.

namespace varn {

#if defined(VARN_CRASH_POINTS)
// Counts one durable step of this process. VARN_CRASH_AT=<n> kills the process with SIGKILL
// just before its n-th step (no destructors, no buffered output flushed); VARN_CRASH_TRACE=<file>
// appends a line "<n>\t<what>\t<detail>" per step to the file. `detail` is usually the path.
// VARN_CRASH_STOP_AT=<n> stops the process (SIGSTOP) just before its n-th step; sent SIGCONT, it
// takes that step and goes on.
void crash_point(const char* what, const char* detail = nullptr) noexcept;
#else
inline void crash_point(const char*, const char* = nullptr) noexcept {}
#endif

}  // namespace varn
