#include "zolbin/geometry/farthest_point.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace zolbin {

namespace {

constexpr int kExactMedoidRows = 200;
constexpr int kMinMedoidPool = 30;

std::vector<int> all_rows(Eigen::Index m) {
    std::vector<int> rows(static_cast<std::size_t>(m));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// out[i] = squared distance from row i of X to `point` (a d-vector), for the first
// `m` rows. The matrix is walked column by column (contiguous and vectorisable), and
// each row still sums its columns left to right.
void squared_distances_to(const Matrix& X, Eigen::Index m, const double* point, std::vector<double>& out) {
    std::fill_n(out.begin(), m, 0.0);
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double* col = X.col(j).data();
        const double p = point[j];
        for (Eigen::Index i = 0; i < m; ++i) {
            const double diff = col[i] - p;
            out[static_cast<std::size_t>(i)] += diff * diff;
        }
    }
}

int argmin_first(const std::vector<double>& v) {
    int best = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] < v[static_cast<std::size_t>(best)]) best = static_cast<int>(i);
    }
    return best;
}

int centroid_start(const Matrix& X) {
    const Vector centre = X.colwise().mean().transpose();
    std::vector<double> dist(static_cast<std::size_t>(X.rows()));
    squared_distances_to(X, X.rows(), centre.data(), dist);
    return argmin_first(dist);
}

// Row (of `rows`, a subset of X's rows) with the smallest sum of plain distances to
// the other rows of the subset; the earliest in `rows` wins ties.
int subset_medoid(const Matrix& X, const std::vector<int>& rows) {
    const std::size_t k = rows.size();
    const Eigen::Index d = X.cols();
    // A row-major copy keeps each row's coordinates contiguous for the pair loop.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> sub = X(rows, Eigen::all);
    std::vector<double> total(k, 0.0);
    // Each pair is measured once and credited to both ends; every total still
    // accumulates its partners in subset order.
    for (std::size_t a = 0; a < k; ++a) {
        const double* xa = sub.row(static_cast<Eigen::Index>(a)).data();
        for (std::size_t b = a + 1; b < k; ++b) {
            const double* xb = sub.row(static_cast<Eigen::Index>(b)).data();
            double sq = 0.0;
            for (Eigen::Index j = 0; j < d; ++j) {
                const double diff = xb[j] - xa[j];
                sq += diff * diff;
            }
            const double dist = std::sqrt(sq);
            total[a] += dist;
            total[b] += dist;
        }
    }
    return rows[static_cast<std::size_t>(argmin_first(total))];
}

int medoid_start(const Matrix& X) {
    const Eigen::Index m = X.rows();
    if (m <= kExactMedoidRows) return subset_medoid(X, all_rows(m));

    // Large partition: look for the medoid only among the rows nearest the centroid.
    const Vector centre = X.colwise().mean().transpose();
    std::vector<double> dist(static_cast<std::size_t>(m));
    squared_distances_to(X, X.rows(), centre.data(), dist);
    for (double& v : dist) v = std::sqrt(v);
    const int root = static_cast<int>(std::sqrt(static_cast<double>(m)));
    const int pool = static_cast<int>(std::min<Eigen::Index>(m, std::max(kMinMedoidPool, root)));
    std::vector<int> order = all_rows(m);
    std::partial_sort(order.begin(), order.begin() + pool, order.end(), [&](int a, int b) {
        const double da = dist[static_cast<std::size_t>(a)];
        const double db = dist[static_cast<std::size_t>(b)];
        return da < db || (da == db && a < b);
    });
    order.resize(static_cast<std::size_t>(pool));
    return subset_medoid(X, order);
}

// Greedy loop shared by both starts. Only rows still at a positive distance from every
// chosen row are kept, compacted at the top of a private copy: a chosen row, or one
// that duplicates a chosen row, sits at distance 0 for good and is never measured again.
// Compaction reorders the rows, so ties are settled on the original row index.
std::vector<int> farthest_from(const Matrix& X, int start, int budget) {
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(budget));
    chosen.push_back(start);
    if (budget < 2) return chosen;

    Matrix live = X;
    std::vector<int> row = all_rows(X.rows());  // original index of each live row
    std::vector<double> nearest(static_cast<std::size_t>(X.rows()));
    std::vector<double> cand(nearest.size());
    Eigen::Index n_live = X.rows();
    Vector picked = X.row(start).transpose();

    const auto drop = [&](Eigen::Index t) {  // moves the last live row into slot t
        --n_live;
        if (t != n_live) {
            live.row(t) = live.row(n_live);
            row[static_cast<std::size_t>(t)] = row[static_cast<std::size_t>(n_live)];
            nearest[static_cast<std::size_t>(t)] = nearest[static_cast<std::size_t>(n_live)];
        }
    };
    // Drops the live rows at distance 0, scanning downwards so that every moved row is
    // one already checked.
    const auto drop_zeros = [&]() {
        for (Eigen::Index t = n_live; t-- > 0;) {
            if (nearest[static_cast<std::size_t>(t)] == 0.0) drop(t);
        }
    };

    const auto measure = [&]() { squared_distances_to(live, n_live, picked.data(), cand); };

    measure();
    std::copy_n(cand.begin(), n_live, nearest.begin());
    drop_zeros();

    while (static_cast<int>(chosen.size()) < budget && n_live > 0) {
        Eigen::Index far = 0;
        for (Eigen::Index t = 1; t < n_live; ++t) {
            const double dt = nearest[static_cast<std::size_t>(t)];
            const double df = nearest[static_cast<std::size_t>(far)];
            if (dt > df || (dt == df && row[static_cast<std::size_t>(t)] < row[static_cast<std::size_t>(far)])) far = t;
        }
        // NaN distances compare false everywhere; such a row can never be the farthest.
        if (!(nearest[static_cast<std::size_t>(far)] > 0.0)) break;
        chosen.push_back(row[static_cast<std::size_t>(far)]);
        picked = live.row(far).transpose();
        drop(far);
        if (static_cast<int>(chosen.size()) == budget) break;

        measure();
        bool any_zero = false;
        for (Eigen::Index t = 0; t < n_live; ++t) {
            double& near = nearest[static_cast<std::size_t>(t)];
            const double c = cand[static_cast<std::size_t>(t)];
            if (c < near) {
                near = c;
                any_zero |= (c == 0.0);
            }
        }
        if (any_zero) drop_zeros();
    }
    return chosen;
}

}  // namespace

std::vector<int> centroid_fps(const Matrix& X, int budget) {
    if (budget >= X.rows()) return all_rows(X.rows());
    if (budget <= 0) return {};
    return farthest_from(X, centroid_start(X), budget);
}

std::vector<int> medoid_fps(const Matrix& X, int budget) {
    if (budget >= X.rows()) return all_rows(X.rows());
    if (budget <= 0) return {};
    return farthest_from(X, medoid_start(X), budget);
}

}  // namespace zolbin
