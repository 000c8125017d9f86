/*
 * Workers take tasks from one mutex-guarded queue in order, run them outside the lock, and leave
 * only once stop is set and the queue is empty.
 */
#include "zolbin/thread_pool.h"

namespace zolbin {

ThreadPool::ThreadPool(int threads) {
    workers.reserve(threads > 0 ? static_cast<std::size_t>(threads) : 0);
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::unique_lock<std::mutex> lock(queue_mutex);
        // Set under the mutex, so a worker that has just tested the wait condition cannot miss the
        // notification and sleep through the join.
        stop = true;
    }
    condition.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // A stopping pool still drains its queue before the worker leaves.
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
}

}  // namespace zolbin
