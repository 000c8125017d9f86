#include "zolbin/geometry/variance_ordered.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>

#include "zolbin/runtime/random.h"

namespace zolbin {

namespace {

std::atomic<bool> g_timing{false};

// Exact scoring needs the full distance matrix, so it never runs on more rows than this.
constexpr int kMaxScoredRows = 400;
// From this retained share on, scoring would keep nearly everything anyway.
constexpr double kShuffleShare = 0.65;
// Squared distances at or below this count as duplicates of the row.
constexpr double kDuplicateSq = 1e-15;

using Clock = std::chrono::steady_clock;

std::vector<int> iota_rows(int m) {
    std::vector<int> h(static_cast<std::size_t>(m));
    std::iota(h.begin(), h.end(), 0);
    return h;
}

// 0 .. m-1 after `steps` seeded Fisher-Yates steps; the first `steps` entries are the draw.
std::vector<int> shuffled_rows(int m, std::uint64_t state, int steps) {
    std::vector<int> h = iota_rows(m);
    IndexLcg lcg(state);
    lcg.partial_shuffle(h, static_cast<std::size_t>(steps));
    return h;
}

// m x m squared distances from the Gram matrix: D_ij = |x_i|^2 + |x_j|^2 - 2 x_i.x_j,
// negatives clipped to 0. The norms are read off the Gram diagonal, so the diagonal
// cancels to exactly 0 and a row never counts as its own neighbour. Symmetric.
Matrix squared_distances(const Matrix& X) {
    const Eigen::Index m = X.rows();
    Matrix D = Matrix::Zero(m, m);
    D.selfadjointView<Eigen::Lower>().rankUpdate(X);  // lower triangle of X X^T
    const Vector norms = D.diagonal();
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (Eigen::Index j = 0; j < m; ++j) {
        for (Eigen::Index i = j; i < m; ++i) {
            double v = norms[i] + norms[j] - 2.0 * D(i, j);
            // A NaN would break the neighbour selection's ordering; treat it as far away.
            v = v >= 0.0 ? v : (v < 0.0 ? 0.0 : inf);
            D(i, j) = v;
            D(j, i) = v;
        }
    }
    return D;
}

// Per-row variance of the distances to the k nearest rows (see variance_ordered_scores).
// The k + 1 smallest entries of each row are collected in a bounded max-heap: one
// comparison per entry once the heap is full, instead of a selection over a copy.
Vector neighbour_spread(const Matrix& D, int k) {
    const Eigen::Index m = D.rows();
    const auto keep = static_cast<std::size_t>(k) + 1;  // k <= m - 1
    Vector scores(m);
    std::vector<double> heap(keep);
    for (Eigen::Index i = 0; i < m; ++i) {
        const double* row = D.col(i).data();  // D is symmetric: column i is row i
        std::copy(row, row + keep, heap.begin());
        std::make_heap(heap.begin(), heap.end());
        for (Eigen::Index j = static_cast<Eigen::Index>(keep); j < m; ++j) {
            if (row[j] < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = row[j];
                std::push_heap(heap.begin(), heap.end());
            }
        }
        // Summed in ascending order so that the score does not depend on the heap layout.
        std::sort_heap(heap.begin(), heap.end());
        double sum = 0.0;
        double sum_sq = 0.0;
        int count = 0;
        for (const double sq : heap) {
            if (sq > kDuplicateSq) {
                const double delta = std::sqrt(sq);
                sum += delta;
                sum_sq += delta * delta;
                ++count;
            }
        }
        if (count >= 2) {
            const double mean = sum / count;
            scores[i] = sum_sq / count - mean * mean;
        } else {
            scores[i] = 0.0;
        }
    }
    return scores;
}

// The `budget` rows with the largest scores, largest first; equal scores by row index.
std::vector<int> top_rows(const Vector& scores, int budget) {
    const Eigen::Index m = scores.size();
    std::vector<double> key(static_cast<std::size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) {
        key[static_cast<std::size_t>(i)] = std::isnan(scores[i]) ? -std::numeric_limits<double>::infinity() : scores[i];
    }
    std::vector<int> order = iota_rows(static_cast<int>(m));
    const auto take = static_cast<std::ptrdiff_t>(budget);
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int a, int b) {
        const double ka = key[static_cast<std::size_t>(a)];
        const double kb = key[static_cast<std::size_t>(b)];
        return ka > kb || (ka == kb && a < b);
    });
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

// Exact scoring of a partition of at most 400 rows, with its three phases timed for
// the optional timing line.
std::vector<int> score_and_pick(const Matrix& X, int budget, int k) {
    const Clock::time_point t0 = Clock::now();
    const Matrix D = squared_distances(X);
    const Clock::time_point t1 = Clock::now();
    const Vector scores = neighbour_spread(D, k);
    const Clock::time_point t2 = Clock::now();
    std::vector<int> picked = top_rows(scores, budget);
    const Clock::time_point t3 = Clock::now();

    if (g_timing.load(std::memory_order_relaxed)) {
        using Ms = std::chrono::duration<double, std::milli>;
        // One call per line so that lines of concurrent partitions do not mix.
        std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", static_cast<int>(X.rows()), budget,
                    Ms(t1 - t0).count(), Ms(t2 - t1).count(), Ms(t3 - t2).count());
        std::fflush(stdout);
    }
    return picked;
}

}  // namespace

namespace {

// variance_ordered over m rows, reading them only where they are scored:
// gather(h) copies the rows with local indices h.
template <class Gather>
std::vector<int> pick_rows(int m, int budget, int n_neighbors, const Gather& gather) {
    if (budget >= m) return iota_rows(m);
    if (budget <= 0) return {};

    if (static_cast<double>(budget) / static_cast<double>(m) >= kShuffleShare) {
        const std::uint64_t state =
            (static_cast<std::uint64_t>(m) * kLcgMultiplier + static_cast<std::uint64_t>(budget)) | 1U;
        std::vector<int> h = shuffled_rows(m, state, budget);
        h.resize(static_cast<std::size_t>(budget));
        return h;
    }

    const int k = std::max(0, std::min(n_neighbors, m - 1));
    if (m > kMaxScoredRows) {
        const std::uint64_t state = static_cast<std::uint64_t>(m) | 1U;
        if (budget >= kMaxScoredRows) {
            std::vector<int> h = shuffled_rows(m, state, budget);
            h.resize(static_cast<std::size_t>(budget));
            return h;
        }
        // Score a random 400-row sample instead of the whole partition.
        std::vector<int> h = shuffled_rows(m, state, kMaxScoredRows);
        h.resize(static_cast<std::size_t>(kMaxScoredRows));
        const Matrix sample = gather(h);
        std::vector<int> picked = variance_ordered(sample, budget, k);
        for (int& p : picked) p = h[static_cast<std::size_t>(p)];
        return picked;
    }
    return score_and_pick(gather(iota_rows(m)), budget, k);
}

}  // namespace

std::vector<int> variance_ordered(const Matrix& X, int budget, int n_neighbors) {
    return pick_rows(static_cast<int>(X.rows()), budget, n_neighbors,
                     [&X](const std::vector<int>& h) -> Matrix { return X(h, Eigen::all); });
}

std::vector<int> variance_ordered_of(const Matrix& X, const std::vector<int>& rows, int budget, int n_neighbors) {
    return pick_rows(static_cast<int>(rows.size()), budget, n_neighbors, [&](const std::vector<int>& h) -> Matrix {
        Matrix part(static_cast<Eigen::Index>(h.size()), X.cols());
        for (std::size_t i = 0; i < h.size(); ++i) {
            part.row(static_cast<Eigen::Index>(i)) = X.row(rows[static_cast<std::size_t>(h[i])]);
        }
        return part;
    });
}

Vector variance_ordered_scores(const Matrix& X, int n_neighbors) {
    const int m = static_cast<int>(X.rows());
    if (m == 0) return Vector();
    const int k = std::max(0, std::min(n_neighbors, m - 1));
    return neighbour_spread(squared_distances(X), k);
}

void variance_ordered_enable_timing(bool enabled) { g_timing.store(enabled, std::memory_order_relaxed); }

}  // namespace zolbin
