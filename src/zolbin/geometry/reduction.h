// Reduction driver: splits a row budget among the partitions of a data set and runs
// one selection method per partition, the partitions in parallel.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Selection run on every partition. Values outside this list select nothing.
enum class ReductionMethod : int {
    CentroidFPS = 0,        // centroid_fps
    MedoidFPS = 1,          // medoid_fps
    VarianceOrdered = 2,    // variance_ordered with 10 neighbours
    Stratified = 3,         // stratified_select seeded with partition index + random_state
    OrthantStratified = 4,  // per partition the same as VarianceOrdered
};

// Picks local indices 0 .. m-1 from one partition's rows, X(rows, :) with `rows`
// in ascending training-row order, under a budget in [1, m]; `partition` is its
// index. A selector reads the rows it needs, so cheap selections copy nothing.
using PartitionSelector =
    std::function<std::vector<int>(const Matrix& X, const std::vector<int>& rows, int budget, int partition)>;

// Runs `select` on partitions 0 .. n_partitions-1 of X (rows with larger ids take no
// part) with budget min(rows, budgets[p]), skipping empty or zero-budget partitions,
// and returns the chosen row indices of X partition by partition. One parallel_for
// task per partition on the calling thread's context with n_threads threads; with
// several threads a failure is rethrown (the first in partition order) only after
// every task has ended.
// `budgets` needs at least n_partitions entries.
[[nodiscard]] std::vector<int> select_per_partition(const Matrix& X, const IntVector& partition_ids, int n_partitions,
                                                    const IntVector& budgets, const PartitionSelector& select,
                                                    int n_threads);

// Reduces the n x d rows `X` (ids 0 .. K-1 in `partition_ids`) to about `n_target`
// rows: budgets from compute_budgets (minimum 1, capped at the partition sizes, over
// all partitions), then `method` per partition; with `partition_limit`, partitions at
// or above it are ignored. Returns row indices of X, partition by partition. The
// result is identical for every `n_threads`; its size may differ from n_target.
[[nodiscard]] std::vector<int> reduce(const Matrix& X, const IntVector& partition_ids, int n_target,
                                      ReductionMethod method, bool variance_weighted,
                                      std::optional<int> partition_limit, int random_state, int n_threads);

}  // namespace zolbin
