// Greedy farthest-point selection of representative rows in one partition:
// start from a central row, then repeatedly take the row farthest from all chosen ones.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Farthest-point selection started from the row nearest the column means of the
// m x d matrix `X`. Returns up to `budget` local row indices in the order chosen
// (0 .. m-1 in order when budget >= m). Stops early, without repeating an index,
// once every unchosen row coincides with a chosen one. Cost O(budget * m * d).
[[nodiscard]] std::vector<int> centroid_fps(const Matrix& X, int budget);

// As centroid_fps, but started from the medoid: exact (O(m^2 d)) up to 200 rows,
// otherwise taken among the max(30, floor(sqrt(m))) rows nearest the column means.
[[nodiscard]] std::vector<int> medoid_fps(const Matrix& X, int budget);

}  // namespace zolbin
