// Reduction driver: budgets per partition, mapping of local choices back to rows,
// partition limit, seeds per partition, thread-count independence, use of the
// calling thread's parallel context and failure propagation after the whole batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/geometry/reduction.h"

namespace {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::ReductionMethod;
using vantrel::testing::iota_rows;
using vantrel::testing::ints;
using vantrel::testing::mt_normal_matrix;

const std::vector<ReductionMethod> kMethods = {ReductionMethod::CentroidFPS, ReductionMethod::MedoidFPS,
                                               ReductionMethod::VarianceOrdered, ReductionMethod::Stratified,
                                               ReductionMethod::OrthantStratified};

// Uneven partitions (a few hundred rows down to a handful, one of 700 and one id unused),
// rows of different partitions interleaved.
IntVector uneven_ids(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<int> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (i < 700) {
            ids[static_cast<std::size_t>(i)] = 7;
        } else {
            const int p = static_cast<int>(gen() % 24);
            ids[static_cast<std::size_t>(i)] = p == 7 ? 25 : p;  // id 7 only in the block above; 24 unused
        }
    }
    std::shuffle(ids.begin(), ids.end(), gen);
    return ints(ids);
}

std::vector<int> rows_with_id_below(const IntVector& ids, int limit) {
    std::vector<int> out;
    for (int p = 0; p < limit; ++p) {
        for (Eigen::Index r = 0; r < ids.size(); ++r) {
            if (ids[r] == p) out.push_back(static_cast<int>(r));
        }
    }
    return out;
}

TEST(Reduce, WholePartitionsComeBackInRowOrder) {
    const Matrix X = mt_normal_matrix(40, 3, 1);
    const IntVector one = IntVector::Zero(40);
    IntVector five(40);
    for (int i = 0; i < 40; ++i) five[i] = i % 5;
    const std::vector<int> all = iota_rows(40);
    for (ReductionMethod method : kMethods) {
        SCOPED_TRACE(static_cast<int>(method));
        // Budget capped at the partition size: every row, ascending.
        EXPECT_EQ(zolbin::reduce(X, one, 100, method, false, std::nullopt, 0, 1), all);
        // Limit 2 of ids 0..4, target = n (budget = size): rows of partitions 0 then 1.
        EXPECT_EQ(zolbin::reduce(X, five, 40, method, false, 2, 0, 1), rows_with_id_below(five, 2));
    }
    EXPECT_TRUE(zolbin::reduce(X, one, 100, static_cast<ReductionMethod>(9), false, std::nullopt, 0, 1).empty());
}

TEST(Reduce, LocalChoicesMapToRows) {
    // Two interleaved copies of the square (0,0), (1,0), (0,1), (1,1), (0.5,0.5): each
    // partition picks local rows 4, 0, 1 (worked out by hand), i.e. rows 8, 0, 2 and 9, 1, 3.
    Matrix X(10, 2);
    X << 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0.5, 0.5, 0.5, 0.5;
    const IntVector ids = ints({0, 1, 0, 1, 0, 1, 0, 1, 0, 1});
    EXPECT_EQ(zolbin::reduce(X, ids, 6, ReductionMethod::CentroidFPS, false, std::nullopt, 0, 1),
              (std::vector<int>{8, 0, 2, 9, 1, 3}));

    // Stratified with random_state -3: partition 0 is seeded 2^64 - 3 (local 1, 3, 5) and
    // partition 1 2^64 - 2 (local 0, 5, 2), from a python3 model of pcg64.
    const Matrix Z = mt_normal_matrix(12, 2, 2);
    const IntVector alt = ints({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1});
    EXPECT_EQ(zolbin::reduce(Z, alt, 6, ReductionMethod::Stratified, false, std::nullopt, -3, 1),
              (std::vector<int>{2, 6, 10, 1, 11, 5}));
}

TEST(Reduce, ResultSizeFollowsBudgetsNotTarget) {
    // Partitions of 1, 1 and 98 rows with target 10 get budgets 1, 1, 9.
    std::vector<int> v(100, 2);
    v[0] = 0;
    v[1] = 1;
    const Matrix X = mt_normal_matrix(100, 2, 3);
    for (ReductionMethod method : kMethods) {
        EXPECT_EQ(zolbin::reduce(X, ints(v), 10, method, false, std::nullopt, 0, 1).size(), 11u)
            << static_cast<int>(method);
    }
}

TEST(Reduce, SameResultForEveryThreadCount) {
    const Matrix X = mt_normal_matrix(3000, 4, 4);
    const IntVector ids = uneven_ids(3000, 5);
    for (ReductionMethod method : kMethods) {
        for (int target : {300, 2200}) {
            SCOPED_TRACE(::testing::Message() << "method " << static_cast<int>(method) << " target " << target);
            const std::vector<int> serial = zolbin::reduce(X, ids, target, method, true, std::nullopt, 11, 1);
            EXPECT_FALSE(serial.empty());
            for (int threads : {2, 3, 4})
                EXPECT_EQ(zolbin::reduce(X, ids, target, method, true, std::nullopt, 11, threads), serial) << threads;
        }
    }
    // Per partition the orthant method is variance ordering.
    EXPECT_EQ(zolbin::reduce(X, ids, 500, ReductionMethod::OrthantStratified, false, std::nullopt, 0, 3),
              zolbin::reduce(X, ids, 500, ReductionMethod::VarianceOrdered, false, std::nullopt, 0, 1));
}

TEST(Reduce, RunsOnTheCallingThreadsContext) {
    if (vantrel::testing::within_cores(2) < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    // On a fresh thread, so that no earlier test has sized its context.
    std::thread([] {
        const Matrix X = mt_normal_matrix(50, 2, 6);
        IntVector ids(50);
        for (int i = 0; i < 50; ++i) ids[i] = i % 4;
        auto run = [&](int threads) {
            return zolbin::reduce(X, ids, 20, ReductionMethod::CentroidFPS, false, std::nullopt, 0, threads);
        };
        const zolbin::ParallelContext& context = zolbin::thread_context();
        (void)run(1);
        EXPECT_EQ(context.workers(), 0);
        (void)run(4);
        EXPECT_EQ(context.workers(), vantrel::testing::within_cores(4) - 1);  // the caller is the fourth thread
    }).join();
}

TEST(SelectPerPartition, FirstFailureSurfacesAfterTheWholeBatch) {
    if (vantrel::testing::within_cores(3) < 2) GTEST_SKIP() << "one core: the partitions run inline and stop at the first failure";
    const Matrix X = mt_normal_matrix(24, 2, 7);
    IntVector ids(24);
    for (int i = 0; i < 24; ++i) ids[i] = i % 8;
    const IntVector budgets = IntVector::Constant(8, 2);
    std::vector<std::atomic<bool>> finished(8);
    for (auto& f : finished) f = false;
    const zolbin::PartitionSelector select = [&](const Matrix&, const std::vector<int>&, int,
                                                 int p) -> std::vector<int> {
        if (p == 1) {  // fails last in time but first in partition order
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            throw std::runtime_error("partition 1");
        }
        if (p == 2) throw std::runtime_error("partition 2");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished[static_cast<std::size_t>(p)] = true;
        return {0};
    };
    try {
        (void)zolbin::select_per_partition(X, ids, 8, budgets, select, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "partition 1");
        for (int p : {0, 3, 4, 5, 6, 7}) EXPECT_TRUE(finished[static_cast<std::size_t>(p)]) << "partition " << p;
    }
}

}  // namespace
