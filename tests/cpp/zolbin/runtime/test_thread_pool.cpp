// Worker pool: draining on destruction, failures delivered through futures,
// and threads the system refuses. Reuse by size and whole-loop failure
// handling belong to the parallel context (test_parallel.cpp).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/runtime/thread_pool.h"

namespace {

using vantrel::testing::refusing_after;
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

// A pool whose later threads the system refuses keeps the workers that
// started, and they run every task; with none started the error comes out.
// (Before, the started workers were left waiting on a queue being destroyed.)
TEST(ThreadPool, RefusedThreadsLeaveThePoolToTheWorkersStarted) {
    for (int allowed : {0, 1, 3}) {
        SCOPED_TRACE(::testing::Message() << allowed << " of 4 threads allowed");
        auto asked = std::make_shared<std::atomic<int>>(0);
        if (allowed == 0) {
            EXPECT_THROW(ThreadPool(4, refusing_after(0, asked)), std::system_error);
            EXPECT_EQ(asked->load(), 1);
            continue;
        }
        ThreadPool pool(4, refusing_after(allowed, asked));
        EXPECT_EQ(pool.size(), allowed);
        EXPECT_EQ(asked->load(), allowed + 1);  // no thread asked for after the first refusal
        std::vector<std::future<int>> results;
        for (int i = 0; i < 40; ++i) results.push_back(pool.submit([](int v) { return 3 * v; }, i));
        for (int i = 0; i < 40; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), 3 * i);
    }
}

}  // namespace
