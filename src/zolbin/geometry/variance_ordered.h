// Variance-ordered selection: keeps the rows of one partition whose distances
// to their nearest neighbours are most uneven (edges, sparse regions, gaps
// between clusters), with seeded random fallbacks for high retention or large partitions.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Picks `budget` local row indices (0 .. m-1) from the m x d partition `X`.
// budget >= m returns 0 .. m-1 in order. Rows are scored by the population
// variance of the distances to their `n_neighbors` nearest neighbours and returned
// by decreasing score; exact scoring costs O(m^2 d) and runs on at most 400 rows.
// Deterministic; reads no state other than the timing switch.
[[nodiscard]] std::vector<int> variance_ordered(const Matrix& X, int budget, int n_neighbors = 10);

// variance_ordered of the partition X(rows, :) without copying it: only the
// rows it scores are read, so the random fallbacks cost O(m) whatever d.
[[nodiscard]] std::vector<int> variance_ordered_of(const Matrix& X, const std::vector<int>& rows, int budget,
                                                   int n_neighbors = 10);

// Score of every row of the m x d matrix `X` (m <= 400 in practice): the population
// variance of the distances to its min(n_neighbors, m-1) nearest rows, counting only
// rows at squared distance above 1e-15; 0 with fewer than two such rows. O(m^2 d).
[[nodiscard]] Vector variance_ordered_scores(const Matrix& X, int n_neighbors);

// Process-wide switch: while on, every scored call prints one timing line to
// standard output. Off at load.
void variance_ordered_enable_timing(bool enabled);

}  // namespace zolbin
