#include "zolbin/runtime/thread_pool.h"

#include <chrono>

namespace zolbin {

namespace {

// How long an idle worker keeps looking for a task before it sleeps. Parallel
// loops come in quick succession (a tree's levels, a round's passes), and a
// sleeping worker joined a loop 50-180 us late on average (a virtual machine's
// wake-up), while the caller had started alone: at the root of a tree the
// caller finished its half and then waited. Looking for 2 ms bridges the
// serial steps between the loops of a fit; the worker yields while it looks.
constexpr std::chrono::microseconds kIdleSpin{2000};

}  // namespace

ThreadPool::ThreadPool(int threads, const ThreadStarter& start) {
    workers.reserve(threads > 0 ? static_cast<std::size_t>(threads) : 0);
    for (int i = 0; i < threads; ++i) {
        try {
            std::function<void()> body = [this] { worker_loop(); };
            workers.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
        } catch (...) {
            // Leaving with workers started would destroy the queue they wait
            // on, or joinable threads; they serve the pool instead.
            if (workers.empty()) throw;
            break;
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::unique_lock<std::mutex> lock(queue_mutex);
        stop = true;
        stopping.store(true, std::memory_order_release);
    }
    condition.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        const auto give_up = std::chrono::steady_clock::now() + kIdleSpin;
        while (queued.load(std::memory_order_acquire) == 0 && !stopping.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // A stopping pool still drains its queue before the worker leaves.
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
            queued.fetch_sub(1, std::memory_order_release);
        }
        task();
    }
}

}  // namespace zolbin
