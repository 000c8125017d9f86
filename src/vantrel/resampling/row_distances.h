// Squared-norm and cross-product kernels behind the nearest-neighbour searches,
// and the bounded list that keeps each query's nearest rows. Every value is
// accumulated feature by feature in column order, so it does not depend on how
// the rows are cut into blocks or on the shape of the product.
#pragma once

#include <algorithm>

#include "zolbin/runtime/types.h"

namespace vantrel::detail {

// norms[i] = sum over c = 0 .. d-1, in that order, of X(i, c)^2. norms is resized to X.rows().
inline void row_squared_norms(const zolbin::Matrix& X, zolbin::Vector& norms) {
    const Eigen::Index n = X.rows();
    norms.setZero(n);
    double* out = norms.data();
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        const double* col = X.data() + c * n;
        for (Eigen::Index i = 0; i < n; ++i) out[i] += col[i] * col[i];
    }
}

// For queries a < nq and reference rows j < nr:
//   out[a * ldo + j] = finish(dot, a, j),  dot = sum over c = 0 .. d-1, in order, of q(a, c) * r(j, c),
// where q(a, c) = qt[a * d + c] (each query's features contiguous) and r(j, c) = r[c * ldr + j]
// (column-major reference block). Register tiles of 4 queries x 4 references over chunks of
// references small enough to stay in L1; every tile and every remainder path adds the same
// products in the same order, so a value depends only on its two rows. Cost: nq * nr * d.
template <class Finish>
void cross_products(const double* qt, Eigen::Index nq, int d, const double* r, Eigen::Index ldr, Eigen::Index nr,
                    double* out, Eigen::Index ldo, Finish&& finish) {
    using Index = Eigen::Index;
    constexpr int kTile = 4;
    constexpr Index kChunk = 512;
    const auto single = [&](Index a, Index j) {
        const double* q = qt + a * d;
        double s = 0.0;
        for (int c = 0; c < d; ++c) s += q[c] * r[c * ldr + j];
        out[a * ldo + j] = finish(s, a, j);
    };
    for (Index j0 = 0; j0 < nr; j0 += kChunk) {
        const Index j1 = std::min(nr, j0 + kChunk);
        Index a = 0;
        for (; a + kTile <= nq; a += kTile) {
            const double* q = qt + a * d;
            Index j = j0;
            for (; j + kTile <= j1; j += kTile) {
                double acc[kTile][kTile] = {};
                for (int c = 0; c < d; ++c) {
                    const double* rc = r + c * ldr + j;
                    for (int u = 0; u < kTile; ++u) {
                        const double qa = q[u * d + c];
                        for (int t = 0; t < kTile; ++t) acc[u][t] += qa * rc[t];
                    }
                }
                for (int u = 0; u < kTile; ++u)
                    for (int t = 0; t < kTile; ++t) out[(a + u) * ldo + j + t] = finish(acc[u][t], a + u, j + t);
            }
            for (; j < j1; ++j)
                for (int u = 0; u < kTile; ++u) single(a + u, j);
        }
        for (; a < nq; ++a)
            for (Index j = j0; j < j1; ++j) single(a, j);
    }
}

// Offers row j at distance v to a query's list of its k nearest rows so far: dist[0 .. filled)
// ascending, index[] alongside, k >= 1. While filled < k the entry is always taken (filled grows);
// once the list is full only v < dist[k - 1] displaces the last entry, so a NaN never enters a
// full list. v goes after every entry it does not beat, so offered in ascending row order, among
// equal distances the lower row stays ahead, as in a stable sort of all rows by distance.
// A list pre-filled with sentinel distances and filled = k keeps only rows nearer than them.
// Cost O(k) per offer.
inline void insert_nearest(double v, int j, int k, int& filled, double* dist, int* index) {
    int p;
    if (filled < k) {
        p = filled++;
    } else if (v < dist[k - 1]) {
        p = k - 1;
    } else {
        return;
    }
    while (p > 0 && v < dist[p - 1]) {
        dist[p] = dist[p - 1];
        index[p] = index[p - 1];
        --p;
    }
    dist[p] = v;
    index[p] = j;
}

// insert_nearest for rows offered in any order: the list is kept ascending by (distance, row),
// so whatever the order of the offers it ends as the k smallest pairs, the same list that
// insert_nearest builds from offers in ascending row order. Once full, (v, j) enters only
// ahead of (dist[k - 1], index[k - 1]); a sentinel (s, -1) therefore keeps out every v >= s,
// and a NaN never enters a full list. v must not be NaN while the list is not full.
inline void insert_nearest_ranked(double v, int j, int k, int& filled, double* dist, int* index) {
    const auto ahead = [](double v1, int j1, double v2, int j2) { return v1 < v2 || (v1 == v2 && j1 < j2); };
    int p;
    if (filled < k) {
        p = filled++;
    } else if (ahead(v, j, dist[k - 1], index[k - 1])) {
        p = k - 1;
    } else {
        return;
    }
    while (p > 0 && ahead(v, j, dist[p - 1], index[p - 1])) {
        dist[p] = dist[p - 1];
        index[p] = index[p - 1];
        --p;
    }
    dist[p] = v;
    index[p] = j;
}

}  // namespace vantrel::detail
