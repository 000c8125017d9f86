// Seeded stratified selection: a uniform random subset of one partition, and an
// orthant-stratified reduction of a whole data set around its column medians.
#pragma once

#include <cstdint>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Uniform random subset of `budget` local rows of the m x d matrix `X`: one pcg64
// key per row (seed zero-extended), the rows with the smallest keys in key order;
// equal keys by row index. budget >= m gives 0 .. m-1 in order. O(m log budget).
[[nodiscard]] std::vector<int> stratified_select(const Matrix& X, int budget, std::uint64_t seed);

// Reduces the n x d rows `X` with targets `y` (length n) to at most min(budget, n)
// rows (one row when budget <= 0): rows are grouped by the orthant of their signs
// around the column medians (coordinates at the median take a seeded coin, seed
// sign-extended), orthants share the budget by size times target spread, and each
// keeps rows evenly spaced from its edge to its centre by L1 distance to its mean,
// equal distances by row index. Returns row indices ascending; empty when n or d is 0.
[[nodiscard]] std::vector<int> orthant_stratified(const Matrix& X, const Vector& y, int budget, int seed);

}  // namespace zolbin
