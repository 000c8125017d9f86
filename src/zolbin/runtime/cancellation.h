// Cooperative cancellation of long computations. The thread that runs a fit
// installs a check; long sequential loops call check_cancellation() once per
// block of work, and the check throws to abandon the computation.
#pragma once

#include <utility>

namespace zolbin {

// A check returns normally to continue or throws to stop the caller.
using CancellationCheck = void (*)();

namespace detail {
// Per thread, so pool workers (which never install one) never run a check:
// only the thread that owns the computation's frame may unwind it.
inline thread_local CancellationCheck installed_cancellation_check = nullptr;
}  // namespace detail

// Runs this thread's check, if one is installed. Costs one thread-local load
// when none is. Call it only where throwing leaves every object valid, and
// never from inside a pool task.
inline void check_cancellation() {
    if (const CancellationCheck check = detail::installed_cancellation_check) check();
}

// Installs `check` on the current thread for the life of the guard and puts
// the previous one back afterwards, so guards nest.
class ScopedCancellationCheck {
public:
    explicit ScopedCancellationCheck(CancellationCheck check)
        : previous_(std::exchange(detail::installed_cancellation_check, check)) {}
    ~ScopedCancellationCheck() { detail::installed_cancellation_check = previous_; }

    ScopedCancellationCheck(const ScopedCancellationCheck&) = delete;
    ScopedCancellationCheck& operator=(const ScopedCancellationCheck&) = delete;
    ScopedCancellationCheck(ScopedCancellationCheck&&) = delete;
    ScopedCancellationCheck& operator=(ScopedCancellationCheck&&) = delete;

private:
    CancellationCheck previous_;
};

}  // namespace zolbin
