// Fixed-size pool of worker threads with one FIFO queue; each submission
// returns a future that carries the task's result or exception.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zolbin {

// Starts one thread running `body`; how a pool creates its workers. Tests pass
// one that refuses some threads, as the system does when it has no more.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

class ThreadPool {
public:
    // Starts `threads` workers with `start` (std::thread itself when empty).
    // When a thread cannot be created (std::system_error, or any other
    // failure of `start`), the workers already started make up the pool and
    // size() says how many; with none started the failure is rethrown.
    // ParallelContext (parallel.h) is its one user in the library: it owns
    // the pools and decides when one is worth starting.
    explicit ThreadPool(int threads, const ThreadStarter& start = {});
    // Runs every task queued so far, then joins the workers in order.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues f(args...) with the arguments bound by value. A task's exception
    // is stored in its future; the worker carries on with the next task.
    template <class F, class... Args>
    auto submit(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<R> result = task->get_future();
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            if (stop) throw std::runtime_error("ThreadPool is stopped");
            tasks.emplace_back([task]() { (*task)(); });
            queued.fetch_add(1, std::memory_order_release);
        }
        condition.notify_one();
        return result;
    }

    // Workers running, which may be fewer than asked for (see the constructor).
    [[nodiscard]] int size() const { return static_cast<int>(workers.size()); }

private:
    void worker_loop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable condition;
    bool stop = false;
    // Mirrors of tasks.size() and stop that idle workers poll without the lock.
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};
};

}  // namespace zolbin
