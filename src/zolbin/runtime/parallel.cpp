#include "zolbin/runtime/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace zolbin {

namespace {

// True on a thread while it runs a task of some context: a loop started there
// runs inline instead of forming a team of its own.
thread_local bool t_in_task = false;

class TaskScope {
public:
    TaskScope() : previous_(t_in_task) { t_in_task = true; }
    ~TaskScope() { t_in_task = previous_; }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    bool previous_;
};

// n_threads brought into [1, usable_cores()].
int within_cores(int n_threads) { return n_threads <= 1 ? 1 : std::min(n_threads, usable_cores()); }

// The stack a thread gets from the system by default (glibc: the stack
// limit of the process), given to oneTBB's workers too, so that the threads
// a context starts to test the system's grant are the workers' size.
std::size_t default_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
        pthread_attr_destroy(&attr);
    }
    return size;
}

// Set once and kept for the life of the process: oneTBB reads it whenever it
// starts a worker.
void set_worker_stack_size() {
    static const std::optional<tbb::global_control> stack_size = [] {
        std::optional<tbb::global_control> control;
        const std::size_t size = default_stack_size();
        if (size > 0) control.emplace(tbb::global_control::thread_stack_size, size);
        return control;
    }();
}

// Threads beside the caller the system grants now, out of `wanted`: as many
// as `start` could start at once (they exit as soon as all are started).
int granted_workers(int wanted, const ThreadStarter& start) {
    set_worker_stack_size();
    try {
        const ThreadPool probe(wanted, start);
        return probe.size();
    } catch (...) {
        return 0;  // not one thread could be started
    }
}

}  // namespace

struct ParallelContext::Arenas {
    std::vector<std::unique_ptr<tbb::task_arena>> by_size;  // entry k: a team of k threads

    tbb::task_arena& of_size(int threads) {
        const auto k = static_cast<std::size_t>(threads);
        if (by_size.size() <= k) by_size.resize(k + 1);
        if (!by_size[k]) by_size[k] = std::make_unique<tbb::task_arena>(threads, 1);
        return *by_size[k];
    }
};

ParallelContext::ParallelContext(int n_threads, ThreadStarter start)
    : asked_(n_threads), n_threads_(within_cores(n_threads)), start_(std::move(start)) {}

ParallelContext::~ParallelContext() = default;

int ParallelContext::workers() const { return n_threads_ <= 1 ? 0 : std::min(granted_, n_threads_ - 1); }

void ParallelContext::set_threads(int n_threads) {
    // Library code sets the same count before every loop: the cores are
    // counted once per change, not once per loop.
    if (n_threads == asked_) return;
    asked_ = n_threads;
    n_threads_ = within_cores(n_threads);
}

void ParallelContext::parallel_for(int count, const std::function<void(int)>& job) {
    if (count <= 0) return;
    if (n_threads_ <= 1 || t_in_task) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }
    // The system is asked once for the most threads this context has needed;
    // a refusal is kept, so later loops do not ask again.
    if (n_threads_ - 1 > probed_ && probed_ == granted_) {
        granted_ = granted_workers(n_threads_ - 1, start_);
        probed_ = n_threads_ - 1;
    }
    const int team = 1 + workers();
    if (team <= 1) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }
    if (!arenas_) arenas_ = std::make_unique<Arenas>();

    // Every member of the team draws indices in increasing order from one
    // counter until none is left, so a member that starts late (or never, its
    // share drawn by the others) changes nothing but where the time goes.
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    auto member = [&job, &next, &failures, count](int) {
        const TaskScope scope;
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                job(i);
            } catch (...) {
                failures[static_cast<std::size_t>(i)] = std::current_exception();
            }
        }
    };
    const int members = std::min(team, count);
    arenas_->of_size(team).execute([&] { tbb::parallel_for(0, members, member, tbb::static_partitioner()); });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

ParallelContext& thread_context() {
    thread_local ParallelContext context;
    return context;
}

void parallel_for(int n_threads, int count, const std::function<void(int)>& job) {
    ParallelContext& context = thread_context();
    context.set_threads(n_threads);
    context.parallel_for(count, job);
}

void run_jobs(int n_threads, std::size_t count, const std::function<bool(std::size_t)>& ready,
              const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[count]);
    for (std::size_t j = 0; j < count; ++j) taken[j].store(false, std::memory_order_relaxed);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<bool> failed{false};
    auto work = [&](int) {
        std::size_t first = 0;  // every job before it is taken
        for (;;) {
            bool left = false;  // a job not yet taken remains
            std::size_t pick = count;
            for (std::size_t j = first; j < count; ++j) {
                if (taken[j].load(std::memory_order_acquire)) {
                    if (!left) first = j + 1;
                    continue;
                }
                left = true;
                if (!failed.load(std::memory_order_acquire) && !ready(j)) continue;
                if (!taken[j].exchange(true, std::memory_order_acq_rel)) {
                    pick = j;
                    break;
                }
            }
            if (pick == count) {
                if (!left) return;
                std::this_thread::yield();
                continue;
            }
            if (failed.load(std::memory_order_acquire)) continue;
            try {
                job(pick);
            } catch (...) {
                failures[pick] = std::current_exception();
                failed.store(true, std::memory_order_release);
            }
        }
    };
    const auto threads =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(n_threads, 1)), count));
    parallel_for(threads, threads, work);
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

void parallel_for_rows(int n_threads, std::int64_t n, std::int64_t min_rows,
                       const std::function<void(std::int64_t, std::int64_t)>& block) {
    const int blocks = n >= min_rows ? std::max(n_threads, 1) : 1;
    if (blocks == 1) {
        block(0, n);
        return;
    }
    parallel_for(blocks, blocks, [&](int b) { block(n * b / blocks, n * (b + 1) / blocks); });
}

}  // namespace zolbin
