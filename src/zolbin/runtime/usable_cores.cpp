/*
 * Prefers the affinity mask, then the hardware count, then 1.
 */
#include "zolbin/runtime/usable_cores.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zolbin {

int usable_cores() {
    int cores = 0;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency() may return 0 when the count is unknown.
    return cores > 0 ? cores : 1;
}

}  // namespace zolbin
