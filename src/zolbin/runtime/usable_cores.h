// The number of cores the calling thread may run on: the most threads any
// parallel work is given, since more would only take turns on the same cores.
#pragma once

namespace zolbin {

// Cores in the calling thread's CPU affinity mask (which taskset, a container
// or an earlier sched_setaffinity may narrow), or the hardware's thread count
// where the mask cannot be read; at least 1. Read afresh on every call (a
// system call of well under a microsecond).
[[nodiscard]] int usable_cores();

}  // namespace zolbin
