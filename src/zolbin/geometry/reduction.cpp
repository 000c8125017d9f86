/*
 * Reduces a data set by grouping its rows by partition id, running one selection routine on each
 * group and joining the picks. Budgets are computed first, then the chosen method is wrapped as a
 * callable and handed to the per-partition driver. Selectors work in positions local to their
 * partition, and the driver alone turns these back into row indices of X. Tasks share the inputs
 * read-only and write to separate slots, which are joined only after the parallel loop returns.
 */
#include "zolbin/geometry/reduction.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zolbin/geometry/budgets.h"
#include "zolbin/geometry/farthest_point.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/geometry/stratified.h"
#include "zolbin/geometry/variance_ordered.h"

namespace zolbin {

namespace {

constexpr int kNeighbours = 10;

// The seed is captured by value because the returned callable outlives this call. The lambdas keep
// no mutable state, so several tasks can call the same selector at once.
PartitionSelector selector_for(ReductionMethod method, int random_state) {
    switch (method) {
        case ReductionMethod::CentroidFPS:
            return [](const Matrix& X, const std::vector<int>& rows, int budget, int) {
                return centroid_fps(X(rows, Eigen::all), budget);
            };
        case ReductionMethod::MedoidFPS:
            return [](const Matrix& X, const std::vector<int>& rows, int budget, int) {
                return medoid_fps(X(rows, Eigen::all), budget);
            };
        case ReductionMethod::VarianceOrdered:
        case ReductionMethod::OrthantStratified:
            // The orthant method needs the targets of the whole data set; partition by
            // partition it falls back on variance ordering.
            return [](const Matrix& X, const std::vector<int>& rows, int budget, int) {
                return variance_ordered_of(X, rows, budget, kNeighbours);
            };
        case ReductionMethod::Stratified:
            return [random_state](const Matrix& X, const std::vector<int>& rows, int budget, int partition) {
                // Widened before adding, so partition p under seed r matches p + 1 under r - 1.
                const auto seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state) + partition);
                return stratified_select(X(rows, Eigen::all), budget, seed);
            };
    }
    // Reached only by an enum value outside the list, for example one cast from an integer.
    return [](const Matrix&, const std::vector<int>&, int, int) { return std::vector<int>(); };
}

}  // namespace

std::vector<int> select_per_partition(const Matrix& X, const IntVector& partition_ids, int n_partitions,
                                      const IntVector& budgets, const PartitionSelector& select, int n_threads) {
    // A negative count becomes 0 here, before the conversion to an unsigned size could turn it
    // into a huge one.
    const int K = std::max(n_partitions, 0);
    const auto Ks = static_cast<std::size_t>(K);
    std::vector<std::vector<int>> members(Ks);
    for (Eigen::Index r = 0; r < partition_ids.size(); ++r) {
        const int p = partition_ids[r];
        // Scanning r upwards leaves each member list ascending, as selectors expect. Negative ids
        // are dropped too.
        if (p >= 0 && p < K) members[static_cast<std::size_t>(p)].push_back(static_cast<int>(r));
    }

    // Each task writes only its own slot; the inputs stay untouched until the batch ends.
    std::vector<std::vector<int>> chosen(Ks);
    const auto job = [&](int p) {
        const std::vector<int>& rows = members[static_cast<std::size_t>(p)];
        if (rows.empty()) return;
        const int budget = std::min(static_cast<int>(rows.size()), budgets[p]);
        if (budget <= 0) return;
        const std::vector<int> local = select(X, rows, budget, p);
        std::vector<int>& out = chosen[static_cast<std::size_t>(p)];
        out.reserve(local.size());
        // Local to global: with rows {4, 7, 9}, a selection {2, 0} yields 9, 4, keeping the
        // selector's order.
        for (int i : local) out.push_back(rows[static_cast<std::size_t>(i)]);
    };

    parallel_for(n_threads, K, job);

    std::size_t total = 0;
    for (const auto& out : chosen) total += out.size();
    std::vector<int> result;
    result.reserve(total);
    // Joining by partition index keeps the output order independent of which task finishes first.
    for (const auto& out : chosen) result.insert(result.end(), out.begin(), out.end());
    return result;
}

std::vector<int> reduce(const Matrix& X, const IntVector& partition_ids, int n_target, ReductionMethod method,
                        bool variance_weighted, std::optional<int> partition_limit, int random_state,
                        int n_threads) {
    // maxCoeff needs at least one entry, so empty input leaves early.
    if (partition_ids.size() == 0) return {};
    int K = partition_ids.maxCoeff() + 1;
    // The limit can only lower K: ids up to 4 give K = 5, and a limit of 3 keeps partitions 0 to
    // 2.
    if (partition_limit) K = std::min(*partition_limit, K);
    // Budgets are shared out over every partition, including those the limit leaves out.
    const IntVector budgets = compute_budgets(partition_ids, n_target, 1, variance_weighted, X, true);
    return select_per_partition(X, partition_ids, K, budgets, selector_for(method, random_state), n_threads);
}

}  // namespace zolbin
