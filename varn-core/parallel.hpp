#pragma once
// Work spread over the cores this process may run on. Sealing and opening objects are pure work
// over independent inputs, and one core bounds them far below what a disk delivers; the callers
// collect the answers and do everything that touches shared state on their own thread.

#include <cstddef>
#include <functional>

namespace varn::core {

// The cores the process may run on (its affinity mask), at least 1.
std::size_t usable_cores();

// Calls body(i) for every i below count, on up to usable_cores() threads, and returns when every
// call has returned. Fewer than `grain` items per thread are not worth a thread: a small count
// runs on the calling thread alone. The body must be safe to call from several threads at once
// and must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body,
                  std::size_t grain = 8);

}  // namespace varn::core
