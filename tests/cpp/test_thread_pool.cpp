// Worker pool: FIFO execution, draining on destruction, failures delivered
// through futures, and reuse versus replacement by size.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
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

TEST(ThreadPool, EnsurePoolReusesSameSizeAndReplacesOtherSize) {
    std::unique_ptr<ThreadPool> pool;
    zolbin::ensure_pool(pool, 2);
    ThreadPool* first = pool.get();
    ASSERT_NE(first, nullptr);
    zolbin::ensure_pool(pool, 2);
    EXPECT_EQ(pool.get(), first);  // same object: no threads started or joined
    zolbin::ensure_pool(pool, 3);
    EXPECT_EQ(pool->size(), 3);
    // The replacement works.
    EXPECT_EQ(pool->submit([](int v) { return v + 1; }, 41).get(), 42);
}

TEST(ThreadPool, BatchWaitsForAllThenRethrowsFirstFailureInIndexOrder) {
    for (int threads : {0, 2, 4}) {
        std::unique_ptr<ThreadPool> pool;
        if (threads >= 2) zolbin::ensure_pool(pool, threads);
        std::vector<int> slots(16, 0);
        std::atomic<int> finished{0};
        try {
            zolbin::run_batch(pool.get(), 16, [&](int i) {
                if (i == 5 || i == 9) throw std::runtime_error("task " + std::to_string(i));
                slots[i] = i + 1;
                finished.fetch_add(1);
            });
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 5") << threads;
        }
        if (threads >= 2) {
            // Every other task ran to completion before the failure surfaced.
            EXPECT_EQ(finished.load(), 14);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(slots[i], (i == 5 || i == 9) ? 0 : i + 1);
        }
    }
}

TEST(ThreadPool, BatchResultsDoNotDependOnThreadCount) {
    auto run = [](int threads) {
        std::unique_ptr<ThreadPool> pool;
        if (threads >= 2) zolbin::ensure_pool(pool, threads);
        std::vector<long> slots(64);
        zolbin::run_batch(pool.get(), 64, [&](int i) {
            long acc = 0;
            for (int k = 0; k <= i * 100; ++k) acc += k % (i + 3);
            slots[i] = acc;
        });
        return slots;
    };
    const auto sequential = run(1);
    EXPECT_EQ(run(2), sequential);
    EXPECT_EQ(run(4), sequential);
}

}  // namespace
