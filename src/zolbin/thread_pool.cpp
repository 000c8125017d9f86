#include "zolbin/thread_pool.h"

#include <exception>

namespace zolbin {

ThreadPool::ThreadPool(int threads) {
    workers.reserve(threads > 0 ? static_cast<std::size_t>(threads) : 0);
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::unique_lock<std::mutex> lock(queue_mutex);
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

void ensure_pool(std::unique_ptr<ThreadPool>& pool, int threads) {
    if (pool && pool->size() == threads) return;
    auto fresh = std::make_unique<ThreadPool>(threads);
    pool.swap(fresh);  // the old pool, if any, is joined as `fresh` goes out of scope
}

void run_batch(ThreadPool* pool, int count, const std::function<void(int)>& job) {
    if (count <= 0) return;
    if (pool == nullptr) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) futures.push_back(pool->submit(job, i));
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace zolbin
