// Worker pool: draining on destruction and failures delivered through futures.
// Reuse by size and whole-loop failure handling belong to the parallel context
// (test_parallel.cpp).
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/thread_pool.h"

namespace {

using zolbin::ThreadPool;

TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 200; ++i) {
            pool.submit([&done](int) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                done.fetch_add(1);
            }, i);
        }
    }  // no future is waited on: the destructor alone must drain the queue
    EXPECT_EQ(done.load(), 200);
}

TEST(ThreadPool, ThrowingTaskLeavesWorkerAlive) {
    ThreadPool pool(2);
    auto failing = pool.submit([](int i) {
        if (i == 1) throw std::invalid_argument("bad partition");
    }, 1);
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "bad partition");
                throw;
            }
        },
        std::invalid_argument);
    // Both workers still serve later tasks.
    std::vector<std::future<int>> results;
    for (int i = 0; i < 20; ++i) results.push_back(pool.submit([](int v) { return v * v; }, i));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
}

}  // namespace
