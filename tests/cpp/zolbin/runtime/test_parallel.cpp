// Parallel loops: results independent of the thread count, failures rethrown in
// index order after the whole loop, threads asked for once per count, never
// more threads than cores, threads the system refuses, one context per calling
// thread, nested loops kept inline, loops in a forked child; job lists whose
// jobs wait on earlier ones.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_helpers.h"
#include "zolbin/runtime/parallel.h"

namespace {

using zolbin::ParallelContext;
using vantrel::testing::on_pinned_thread;
using vantrel::testing::refusing_after;
using vantrel::testing::same_bits;
using vantrel::testing::within_cores;

TEST(ParallelFor, EveryIndexOnceAndResultsBitIdenticalForAnyThreadCount) {
    constexpr int kCount = 97;
    auto run = [](int threads) {
        ParallelContext context(threads);
        std::vector<double> slots(kCount);
        std::vector<std::atomic<int>> runs(kCount);
        context.parallel_for(kCount, [&](int i) {
            // Rounding makes the sum depend on its order, which must stay the task's own.
            double acc = 0.0;
            for (int k = 1; k <= 50 + 40 * i; ++k) acc += std::sin(k * (i + 1)) / k;
            slots[static_cast<std::size_t>(i)] = acc;
            runs[static_cast<std::size_t>(i)].fetch_add(1);
        });
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << threads;
        return slots;
    };
    const std::vector<double> one = run(1);
    for (int threads : {2, 3, 1000}) {
        const std::vector<double> other = run(threads);
        ASSERT_EQ(other.size(), one.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
            EXPECT_TRUE(same_bits(other[i], one[i])) << "threads " << threads << " index " << i;
        }
    }
}

TEST(ParallelFor, WaitsForEveryTaskThenRethrowsFirstFailureInIndexOrder) {
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        ParallelContext context(threads);
        std::vector<int> slots(16, 0);
        std::atomic<int> finished{0};
        try {
            context.parallel_for(16, [&](int i) {
                if (i == 5) {  // fails last in time but first in index order
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    throw std::runtime_error("task 5");
                }
                if (i == 9) throw std::runtime_error("task 9");
                slots[static_cast<std::size_t>(i)] = i + 1;
                finished.fetch_add(1);
            });
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 5");
        }
        if (within_cores(threads) == 1) {
            // Inline, the loop stops at its first failure.
            EXPECT_EQ(finished.load(), 5);
        } else {
            // Every other task ran to completion before the failure surfaced.
            EXPECT_EQ(finished.load(), 14);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(slots[static_cast<std::size_t>(i)], (i == 5 || i == 9) ? 0 : i + 1);
        }
    }
}

// Loops in quick succession whose last index ends well after the caller's
// share (but within the time the caller looks for its helpers before it
// sleeps): each loop returns only once every index has written its result.
TEST(ParallelFor, ReturnsOnlyAfterTheHelpersFinishInBackToBackLoops) {
    for (int threads : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        ParallelContext context(threads);
        for (int loop = 0; loop < 300; ++loop) {
            std::vector<double> slots(static_cast<std::size_t>(threads), 0.0);
            context.parallel_for(threads, [&](int i) {
                double acc = 1.0;
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 + 100 * i);
                while (std::chrono::steady_clock::now() < until) acc = std::sqrt(acc + 1.0);
                slots[static_cast<std::size_t>(i)] = acc + i;
            });
            for (int i = 0; i < threads; ++i) ASSERT_GE(slots[static_cast<std::size_t>(i)], 1.0 + i) << "loop " << loop;
        }
    }
}

// The system is asked for threads once, for the most a loop of the context
// needs; loops of that count or fewer ask no more.
TEST(ParallelContext, AsksForThreadsOnceForTheMostItsLoopsNeed) {
    if (within_cores(2) < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    const auto nothing = [](int) {};
    auto asked = std::make_shared<std::atomic<int>>(0);
    ParallelContext context(1, refusing_after(1 << 20, asked));
    EXPECT_EQ(context.n_threads(), 1);
    context.parallel_for(4, nothing);
    EXPECT_EQ(asked->load(), 0);  // one thread asks for none
    EXPECT_EQ(context.workers(), 0);

    context.set_threads(3);
    EXPECT_EQ(asked->load(), 0);  // threads are asked for by the first loop that needs them
    context.parallel_for(4, nothing);
    EXPECT_EQ(asked->load(), within_cores(3) - 1);  // the caller is the third thread
    EXPECT_EQ(context.workers(), within_cores(3) - 1);
    context.parallel_for(4, nothing);
    EXPECT_EQ(asked->load(), within_cores(3) - 1);

    context.set_threads(2);
    context.parallel_for(4, nothing);
    EXPECT_EQ(context.workers(), 1);
    EXPECT_EQ(asked->load(), within_cores(3) - 1);  // fewer than granted: none asked

    context.set_threads(1);
    context.parallel_for(4, nothing);
    EXPECT_EQ(context.workers(), 0);

    for (int below_one : {0, -4}) {
        context.set_threads(below_one);
        EXPECT_EQ(context.n_threads(), 1);
    }
}

TEST(ThreadContext, EachCallingThreadHasItsOwn) {
    ParallelContext* main_context = &zolbin::thread_context();
    EXPECT_EQ(&zolbin::thread_context(), main_context);
    std::thread([main_context] {
        ParallelContext& own = zolbin::thread_context();
        EXPECT_NE(&own, main_context);
        EXPECT_EQ(own.workers(), 0);  // a fresh thread starts without workers
        std::vector<int> slots(6, 0);
        zolbin::parallel_for(2, 6, [&](int i) { slots[static_cast<std::size_t>(i)] = i * i; });
        EXPECT_EQ(slots, (std::vector<int>{0, 1, 4, 9, 16, 25}));
        EXPECT_EQ(own.n_threads(), within_cores(2));
        EXPECT_EQ(own.workers(), within_cores(2) - 1);  // the caller is the second thread
    }).join();
}

// A thread allowed k cores gets at most k threads, however many it asks for.
TEST(ParallelContext, NeverRunsMoreThreadsThanTheCoresOfTheCallingThread) {
    EXPECT_EQ(ParallelContext(1 << 30).n_threads(), zolbin::usable_cores());
    for (int k : {1, 2}) {
        const bool ran = on_pinned_thread(k, [k] {
            EXPECT_EQ(zolbin::usable_cores(), k);
            ParallelContext context(64);
            EXPECT_EQ(context.n_threads(), k);
            context.set_threads(5000);
            EXPECT_EQ(context.n_threads(), k);
            std::vector<std::atomic<int>> runs(50);
            context.parallel_for(50, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
            EXPECT_EQ(context.workers(), k - 1);
        });
        if (!ran) {
            EXPECT_LT(zolbin::usable_cores(), k);  // too few cores to pin k
        }
    }
}

// Threads the system refuses (here after `allowed` of them): the workers that
// started and the caller run every index, the error of a failing index still
// comes out, and later loops of the same count ask for no more threads.
// (Before, the started workers were left waiting on a queue being destroyed.)
TEST(ParallelFor, RefusedThreadsLeaveTheLoopToTheThreadsThatStarted) {
    const int threads = within_cores(4);
    if (threads < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << allowed << " threads allowed");
        auto asked = std::make_shared<std::atomic<int>>(0);
        ParallelContext context(threads, refusing_after(allowed, asked));
        for (int loop = 0; loop < 3; ++loop) {
            std::vector<std::atomic<int>> runs(50);
            context.parallel_for(50, [&](int i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << "loop " << loop;
        }
        EXPECT_THROW(context.parallel_for(50, [](int i) { if (i == 7) throw std::runtime_error("index 7"); }),
                     std::runtime_error);
        const int workers = std::min(allowed, threads - 1);
        EXPECT_EQ(context.workers(), workers);
        EXPECT_EQ(asked->load(), std::min(allowed + 1, threads - 1));
    }
}

// A process forked after loops on several threads (as multiprocessing does)
// runs its own loops to the end. Before, the child waited for ever on workers
// that exist only in the parent.
TEST(ParallelFor, AForkedChildRunsItsLoops) {
    if (within_cores(2) < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    auto squares = [] {
        std::vector<int> slots(64, 0);
        zolbin::parallel_for(2, 64, [&](int i) { slots[static_cast<std::size_t>(i)] = i * i; });
        for (int i = 0; i < 64; ++i) {
            if (slots[static_cast<std::size_t>(i)] != i * i) return false;
        }
        return true;
    };
    ASSERT_TRUE(squares());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child that hangs ends with SIGALRM
        _exit(squares() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParallelFor, NestedLoopRunsInlineOnItsThread) {
    ParallelContext context(2);
    std::vector<int> inline_inner(4, 0);
    std::vector<int> team_formed(4, 1);
    // The caller takes part in its own loops; its thread's context keeps
    // whatever team it had, and a worker's context forms none.
    const std::thread::id caller = std::this_thread::get_id();
    const int caller_workers = zolbin::thread_context().workers();
    context.parallel_for(4, [&](int i) {
        const std::thread::id runner = std::this_thread::get_id();
        int same_thread = 0;
        zolbin::parallel_for(3, 5, [&](int) { same_thread += std::this_thread::get_id() == runner ? 1 : 0; });
        inline_inner[static_cast<std::size_t>(i)] = same_thread;
        const int expected = runner == caller ? caller_workers : 0;
        team_formed[static_cast<std::size_t>(i)] = zolbin::thread_context().workers() != expected ? 1 : 0;
    });
    EXPECT_EQ(inline_inner, (std::vector<int>{5, 5, 5, 5}));
    EXPECT_EQ(team_formed, (std::vector<int>{0, 0, 0, 0}));
}

// Jobs of a list that wait on earlier ones: job j reads the outputs of
// j - 1 (unless j is a multiple of 4) and of j / 3, as a level's refill reads
// its sibling's fill. Every job runs once, only after those it reads; one
// thread runs them in list order.
TEST(RunJobs, EachJobRunsOnceAfterTheJobsItReads) {
    constexpr std::size_t kJobs = 60;
    const auto inputs = [](std::size_t j) {
        std::vector<std::size_t> in;
        if (j % 4 != 0) in.push_back(j - 1);
        if (j > 0) in.push_back(j / 3);
        return in;
    };
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        std::vector<std::atomic<int>> runs(kJobs);
        std::vector<std::atomic<bool>> done(kJobs);
        std::vector<int> inputs_done(kJobs, 0);
        std::vector<std::size_t> order;
        std::atomic<int> started{0};
        std::vector<int> start_rank(kJobs, -1);
        zolbin::run_jobs(
            threads, kJobs,
            [&](std::size_t j) {
                for (const std::size_t i : inputs(j)) {
                    if (!done[i].load(std::memory_order_acquire)) return false;
                }
                return true;
            },
            [&](std::size_t j) {
                start_rank[j] = started.fetch_add(1);
                runs[j].fetch_add(1);
                int seen = 0;
                for (const std::size_t i : inputs(j)) seen += done[i].load(std::memory_order_acquire) ? 1 : 0;
                inputs_done[j] = seen - static_cast<int>(inputs(j).size());  // 0 when all were done
                // Uneven lengths, so that threads overtake each other.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20 * (j % 7));
                while (std::chrono::steady_clock::now() < until) {
                }
                done[j].store(true, std::memory_order_release);
            });
        for (std::size_t j = 0; j < kJobs; ++j) {
            EXPECT_EQ(runs[j].load(), 1) << "job " << j;
            EXPECT_EQ(inputs_done[j], 0) << "job " << j << " ran before a job it reads";
            if (threads == 1) {
                EXPECT_EQ(start_rank[j], static_cast<int>(j));
            }
        }
    }
}

// Job 3 fails at once and job 5 waits on it, so job 5 would wait for ever:
// after a failure the jobs left are skipped, and of the failures (job 1 fails
// later in time) the first in list order is rethrown.
TEST(RunJobs, AFailureSkipsTheJobsLeftAndTheFirstInListOrderIsRethrown) {
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        std::vector<std::atomic<bool>> done(12);
        try {
            zolbin::run_jobs(
                threads, 12, [&](std::size_t j) { return j != 5 || done[3].load(); },
                [&](std::size_t j) {
                    if (j == 1) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        throw std::runtime_error("job 1");
                    }
                    if (j == 3) throw std::runtime_error("job 3");
                    done[j].store(true);
                });
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 1");
        }
        EXPECT_FALSE(done[5].load());
        // One thread stops at the first failure; more run what they took before it.
        if (threads == 1) {
            EXPECT_FALSE(done[2].load());
        }
    }
}

}  // namespace
