#include "zolbin/parallel.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <vector>

namespace zolbin {

namespace {

// True on a thread while it runs a task of some context: a loop started there
// runs inline instead of giving the worker a pool of its own.
thread_local bool t_in_task = false;

class TaskScope {
public:
    TaskScope() : previous_(t_in_task) { t_in_task = true; }
    ~TaskScope() { t_in_task = previous_; }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    bool previous_;
};

}  // namespace

ParallelContext::ParallelContext(int n_threads) : n_threads_(std::max(n_threads, 1)) {}

ParallelContext::~ParallelContext() = default;

void ParallelContext::set_threads(int n_threads) { n_threads_ = std::max(n_threads, 1); }

void ParallelContext::parallel_for(int count, const std::function<void(int)>& job) {
    if (count <= 0) return;
    if (n_threads_ <= 1 || t_in_task) {
        for (int i = 0; i < count; ++i) job(i);
        return;
    }
    if (!pool_ || pool_->size() != n_threads_) {
        auto fresh = std::make_unique<ThreadPool>(n_threads_);
        pool_.swap(fresh);  // the old pool, if any, is joined as `fresh` goes out of scope
    }

    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<std::size_t>(count));
    // Tasks read `job` and the caller's data by reference, so every submitted task
    // is waited on before this frame can unwind, even when submitting fails part way.
    std::exception_ptr submit_failure;
    try {
        for (int i = 0; i < count; ++i) {
            futures.push_back(pool_->submit([&job, i] {
                const TaskScope scope;
                job(i);
            }));
        }
    } catch (...) {
        submit_failure = std::current_exception();
    }
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // The tasks that ran all precede the one that could not be submitted.
    if (first) std::rethrow_exception(first);
    if (submit_failure) std::rethrow_exception(submit_failure);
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

}  // namespace zolbin
