// Noise modulation: how much of a target's variance survives smoothing over each
// row's nearest neighbours, i.e. how much of it the feature geometry explains.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vantrel/resampling/spatial_index.h"  // SearchMethod, and the index a cache keeps
#include "zolbin/runtime/types.h"

namespace vantrel {

// Nearest-row lists of one matrix, kept between noise estimates on it. A row's
// list depends only on the matrix, so repeated estimates on the same rows (every
// refit of one training set) compute each list once. `owner` identifies the
// matrix for the caller; a change of row count or list length starts afresh.
// The spatial index over the matrix, once built, is kept as well, or the finding
// that it prunes too little to be worth using on these rows.
struct NeighbourCache {
    const void* owner = nullptr;
    int rows = 0;
    int length = 0;                  // entries per list: the row itself may be among them
    std::vector<int> lists;          // rows x length, row-major
    std::vector<std::uint8_t> known; // one flag per row
    std::shared_ptr<const detail::SpatialIndex> index;
    bool scan_only = false;          // the index was tried on these rows and dropped

    void clear() { *this = NeighbourCache{}; }
};

// Score in [0, 1]: near 1 when y is a smooth function of the rows of X, near 0 when y is
// mostly noise. Up to 500 evaluation rows (a seeded sample when X has more rows) have y
// replaced by the mean over their k' nearest other rows, k' = min(3 or rows / 30, k, rows - 1);
// the variance ratio smoothed / raw maps linearly from [0.15, 0.6] onto [0, 1].
// Fixed answers: a (near-)constant y gives 0.0, fewer than two rows or a NaN in y give 1.0.
//   X: m x d rows (whitened); y: m targets; k: largest neighbour count; seed: sample seed.
// Cost: at most min(m, 500) * m * d multiply-adds, shared by n_threads workers (the calling
// thread's context, parallel.h) when n_threads > 1; the result does not depend on n_threads.
// From 1024 rows on, a spatial index (spatial_index.h, O(m d log m) to build, about 2 m d
// doubles) skips the rows that cannot be among a row's nearest when it prunes well enough, as
// it does in low dimensions; otherwise rows are scanned a block at a time, with extra memory
// O(m) plus 500 x 1024 distances. Throws std::invalid_argument when y does not have one entry
// per row.
// With a cache, lists already known for X are reused and new ones are stored; the
// result is the same as without it.
[[nodiscard]] double estimate_noise_modulation(const zolbin::Matrix& X, const zolbin::Vector& y, int k, int seed,
                                               int n_threads = 1, NeighbourCache* cache = nullptr);

namespace detail {

inline constexpr Eigen::Index kNoiseRowBlock = 1024;  // rows of X whose distances are held at once

// estimate_noise_modulation with the scanned distances computed block_rows (>= 1) rows of X at
// a time and the neighbours found by `method` (any size of X); the result does not depend on
// block_rows, n_threads or method.
[[nodiscard]] double estimate_noise_modulation_blocked(const zolbin::Matrix& X, const zolbin::Vector& y, int k,
                                                       int seed, Eigen::Index block_rows, int n_threads = 1,
                                                       NeighbourCache* cache = nullptr,
                                                       SearchMethod method = SearchMethod::automatic);

}  // namespace detail
}  // namespace vantrel
