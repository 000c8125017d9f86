// The one door to worker threads: a context holds a thread count and a team of
// that many threads on oneTBB's workers, and parallel_for spreads a loop over
// the team. Library code runs every parallel loop on its calling thread's
// context, so nothing else starts threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zolbin/runtime/parallel_cutoffs.h"  // where the callers of these loops start using threads
#include "zolbin/runtime/thread_pool.h"   // ThreadStarter: how threads are started
#include "zolbin/runtime/usable_cores.h"  // the most threads a loop is given

namespace zolbin {

// Thread count and team for parallel loops. Not synchronised: one caller at a
// time, which thread_context() guarantees by giving every thread its own.
//
// The team is a oneTBB arena: oneTBB keeps one set of worker threads for the
// process and hands a loop to them without a task queue, futures or a wait
// for each helper (benchmarks/bench_cutoffs.cpp times a dispatch). oneTBB
// ends the process when the system refuses it a thread, so before a team of
// n threads is first formed the context starts and joins n - 1 threads of the
// workers' stack size itself: the team holds as many as started, and a loop
// with none runs inline.
class ParallelContext {
public:
    // n_threads <= 1 runs loops on the calling thread; a count above the cores
    // the calling thread may run on (usable_cores()) is taken as that many. No
    // team forms before the first loop that needs one; the threads that test
    // whether the system grants it are started with `start` (std::thread
    // itself when empty).
    explicit ParallelContext(int n_threads = 1, ThreadStarter start = {});

    ~ParallelContext();

    ParallelContext(const ParallelContext&) = delete;
    ParallelContext& operator=(const ParallelContext&) = delete;
    ParallelContext(ParallelContext&&) = delete;
    ParallelContext& operator=(ParallelContext&&) = delete;

    // Threads a loop may use, 1 to usable_cores().
    [[nodiscard]] int n_threads() const { return n_threads_; }

    // Sets the thread count of later loops (values below 1 mean 1, values above
    // the usable cores that many; the cores are counted again only when the
    // value asked for changes). A team formed for one count is kept for when
    // that count comes back.
    void set_threads(int n_threads);

    // Runs job(i) once for every i in [0, count). With more than one thread the
    // calling thread and up to n_threads - 1 workers of its team take the indices in
    // increasing order from a shared counter, and the call returns only after every
    // task has ended; then the first failure in index order, if any, is rethrown.
    // With one thread, or when called from inside a task (a nested loop never forms
    // a team of its own), the loop runs inline and stops at its first failure.
    // When the system refuses threads, the team holds those it granted, or with
    // none the loop runs inline; later loops of the same thread count then keep
    // that team instead of asking for threads again.
    // Jobs must write disjoint outputs; then the result does not depend on the thread
    // count. Jobs must not call check_cancellation(): only the calling thread may.
    void parallel_for(int count, const std::function<void(int)>& job);

    /* Getter for tests: the threads beside the caller that loops of this
       context's count run on (0 before a loop of more than one thread). */
    [[nodiscard]] int workers() const;

private:
    struct Arenas;  // one oneTBB arena per team size used, made on first use

    int asked_;      // the last count asked for, before the core limit
    int n_threads_;
    ThreadStarter start_;
    int probed_ = 0;   // threads asked of the system so far, beside the caller
    int granted_ = 0;  // of those, the ones it granted
    std::unique_ptr<Arenas> arenas_;
};

// The calling thread's context, created on first use and destroyed when the
// thread ends. Its team is reused across calls, so repeated loops pay no thread
// start-up.
[[nodiscard]] ParallelContext& thread_context();

// thread_context() set to n_threads, then its parallel_for(count, job): the form
// library code uses, with n_threads taken from the caller's configuration.
void parallel_for(int n_threads, int count, const std::function<void(int)>& job);

// Runs job(j) once for every j in [0, count), where a job may read what jobs
// before it in the list write: a thread takes the first job not yet taken
// whose ready(j) holds, and waits (yielding) while none does. ready(j) must
// turn true once some jobs before j have ended, and stay true; then no job
// ever waits on a later one and a single thread runs them in list order.
// After a job fails, the others are taken without asking ready() and skipped;
// the call returns once every job has ended or been skipped and rethrows the
// failure of the first failed job in list order.
void run_jobs(int n_threads, std::size_t count, const std::function<bool(std::size_t)>& ready,
              const std::function<void(std::size_t)>& job);

// block(begin, end) over consecutive row ranges covering [0, n): one range per
// thread (up to n_threads) when n is at least min_rows, else [0, n) on the
// calling thread. For loops whose rows are independent of each other.
void parallel_for_rows(int n_threads, std::int64_t n, std::int64_t min_rows,
                       const std::function<void(std::int64_t, std::int64_t)>& block);

}  // namespace zolbin
