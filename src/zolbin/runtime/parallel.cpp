#include "zolbin/runtime/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zolbin {

namespace {

// True on a thread while it runs a task of some context: a loop started there
// runs inline instead of giving the worker a pool of its own.
thread_local bool t_in_task = false;

// How long a loop's caller waits for its helpers to finish before sleeping:
// as long as an idle worker looks for tasks, since waking the caller costs as
// much as waking a worker.
constexpr std::chrono::microseconds kFinishSpin{2000};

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

}  // namespace

ParallelContext::ParallelContext(int n_threads, ThreadStarter start)
    : asked_(n_threads), n_threads_(within_cores(n_threads)), start_(std::move(start)) {}

ParallelContext::~ParallelContext() = default;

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
    // The caller takes part, so n_threads - 1 workers complete the team; a
    // spare worker would only compete with the team for the cores.
    if (pool_asked_ != n_threads_ - 1) {
        std::unique_ptr<ThreadPool> fresh;
        try {
            fresh = std::make_unique<ThreadPool>(n_threads_ - 1, start_);
        } catch (const std::system_error&) {
            // Not one thread could be created: the caller runs the loops alone.
        }
        pool_.swap(fresh);  // the old pool, if any, is joined as `fresh` goes out of scope
        pool_asked_ = n_threads_ - 1;
    }
    if (!pool_) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }

    // The calling thread takes part: it and up to n_threads - 1 workers draw
    // indices in increasing order from one counter. A loop thus wakes at most
    // n_threads - 1 workers and waits for as many helpers, whatever its count,
    // and the caller starts working at once instead of sleeping.
    std::atomic<int> next{0};
    std::atomic<int> finished{0};  // helpers that have run their share
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    auto run = [&job, &next, &failures, count] {
        const TaskScope scope;
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                job(i);
            } catch (...) {
                failures[static_cast<std::size_t>(i)] = std::current_exception();
            }
        }
    };
    // A helper's count of `finished` is its last access to this frame: once
    // every submitted helper is counted, no index is left running and nothing
    // reads the loop's state any more.
    auto help = [&run, &finished] {
        run();
        finished.fetch_add(1, std::memory_order_acq_rel);
    };
    std::vector<std::future<void>> helpers;
    // Only as many helpers as there are workers: a task queued beyond them
    // would wait for a worker, and the caller for it.
    const int n_helpers = std::min(pool_->size(), count - 1);
    helpers.reserve(static_cast<std::size_t>(std::max(n_helpers, 0)));
    // Helpers read the loop's state by reference, so every submitted one is
    // waited for before this frame can unwind. A helper that could not be
    // submitted leaves its share to the others: every index still runs.
    try {
        for (int h = 0; h < n_helpers; ++h) helpers.push_back(pool_->submit(help));
    } catch (...) {
    }
    run();
    // The helpers usually finish within microseconds of the caller: it looks
    // for them for a while before it sleeps on their futures. Their futures
    // are set only after they are counted, so waiting on those at once would
    // put the caller to sleep on most loops, and waking it costs tens of
    // microseconds on a virtual machine.
    const auto submitted = static_cast<int>(helpers.size());
    const auto give_up = std::chrono::steady_clock::now() + kFinishSpin;
    while (finished.load(std::memory_order_acquire) < submitted && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    if (finished.load(std::memory_order_acquire) < submitted) {
        for (auto& f : helpers) f.get();
    }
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
