// Splits a row count among the partitions of a data set: how many rows each
// partition keeps when the set is reduced, or receives when it is expanded.
#pragma once

#include "zolbin/runtime/types.h"

namespace zolbin {

// Budgets for partitions 0 .. K-1, K = largest id + 1 (ids must be >= 0; an
// empty id vector gives an empty result). Shares follow the partition sizes, or with
// `variance_weighted` the partition's mean of the per-row mean absolute coordinate of
// `X` (one row of X per id). Shares are floored, raised to `min_per_partition`, then
// corrected once by largest/smallest remainder; `cap_at_size` finally caps each
// budget at its partition's row count. The budgets need not add up to `n_target`.
// Cost: one pass over the ids (plus n x d with weighting), then O(K log K).
[[nodiscard]] IntVector compute_budgets(const IntVector& partition_ids, int n_target, int min_per_partition,
                                        bool variance_weighted, const Matrix& X, bool cap_at_size);

}  // namespace zolbin
