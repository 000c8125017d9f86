// Exact nearest-row search over the rows of one matrix: a k-d tree with tight boxes skips
// the rows that provably cannot enter a query's list, and ranks every other row with the
// caller's own distance formula, so each list is exactly the one a full scan would give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vantrel/row_distances.h"  // insert_nearest_ranked: order-free list of the k nearest
#include "zolbin/types.h"

namespace vantrel::detail {

// Rows with a squared norm above this (or a non-finite one) are not placed in the tree but
// scanned for every query; below it no sum in a distance or a box bound can overflow.
inline constexpr double kMaxIndexedNorm = 1e150;

// How a search finds its neighbours; every method gives the same lists. `automatic` scans
// small matrices and otherwise tries the index on the first queries, keeping it only when it
// skips enough rows (it cannot in high dimensions, where its overhead would make it slower).
enum class SearchMethod { automatic, scan, index };

inline constexpr Eigen::Index kIndexMinRows = 1024;  // fewer rows are always scanned
inline constexpr int kIndexProbeQueries = 32;        // queries the index is tried on
// Largest share of the rows the probe queries may compute distances to for the index to be
// kept: per row computed it costs about twice what a blocked scan does.
inline constexpr double kIndexMaxScannedShare = 0.5;

// Whether the index should serve the remaining queries after serving `probes` of them by
// computing `scanned` distances to the rows of an `rows`-row matrix.
[[nodiscard]] inline bool index_pays_off(std::int64_t scanned, int probes, Eigen::Index rows) {
    const double all = static_cast<double>(probes) * static_cast<double>(rows);
    return static_cast<double>(scanned) <= kIndexMaxScannedShare * all;
}

class SpatialIndex {
public:
    static constexpr int kDefaultLeafSize = 32;

    // Builds the tree over the rows of X (m x d, d >= 1) whose squared norms, as
    // row_squared_norms computes them, are `norms` (m values). Keeps a copy of the rows.
    // Cost O(m d log m); memory about 2 m d doubles.
    SpatialIndex(const zolbin::Matrix& X, const zolbin::Vector& norms, int leaf_size = kDefaultLeafSize);

    // Offers rows of the matrix to the list dist[0 .. filled), index[] alongside (length k >= 1,
    // as insert_nearest_ranked keeps it), as if every row j were offered at distance
    // distance(dot, qn, norms[j]) with dot = sum over c = 0 .. d-1, in that order, of q[c] * X(j, c):
    // the list ends as it would after a full scan. Rows are skipped only when they cannot enter it.
    //   q: the query's d coordinates, contiguous; qn: its squared norm, computed as the rows' are.
    //   distance(dot, qn, xn): the caller's formula. It must lie within the error bound derived in
    //   spatial_index.cpp of the true squared distance (the expanded-square formulas do), and
    //   must not give NaN on rows with finite squared norms up to kMaxIndexedNorm.
    // Returns the number of rows whose distance was computed.
    template <class Distance>
    std::int64_t nearest(const double* q, double qn, int k, int& filled, double* dist, int* index,
                         const Distance& distance) const;

    [[nodiscard]] Eigen::Index rows() const { return static_cast<Eigen::Index>(row_of_.size()); }
    [[nodiscard]] int cols() const { return d_; }

private:
    static constexpr int kScanChunk = 64;  // slots whose dot products are held at once

    struct Node {
        int begin, end;  // slots [begin, end)
        int left = -1;   // children, -1 for a leaf
        int right = -1;
        double max_norm = 0.0;  // largest squared norm of the node's rows
    };

    int build(int begin, int end, std::vector<int>& order, const zolbin::Matrix& X, const zolbin::Vector& norms);
    [[nodiscard]] double lower_bound(int node, const double* q, double qn) const;
    template <class Distance>
    std::int64_t scan(int begin, int end, const double* q, double qn, int k, int& filled, double* dist, int* index,
                      const Distance& distance) const;
    template <class Distance>
    std::int64_t descend(int node, const double* q, double qn, int k, int& filled, double* dist, int* index,
                         const Distance& distance) const;

    int d_ = 0;
    int leaf_size_ = kDefaultLeafSize;
    int indexed_ = 0;                // slots [0, indexed_) are in the tree, the rest are scanned
    std::vector<int> row_of_;        // slot -> row of X
    // Copy of the rows by slot, one block per leaf and one for the rows set aside, each block
    // column-major: (slot s, column c) of the block [b, e) at b * d + c * (e - b) + (s - b).
    std::vector<double> points_;
    std::vector<double> norms_;      // per slot
    std::vector<Node> nodes_;        // nodes_[0] is the root when indexed_ > 0
    std::vector<double> lo_, hi_;    // per node, its rows' smallest and largest coordinates
    double relative_slack_ = 0.0;    // see lower_bound
    double norm_slack_ = 0.0;
};

template <class Distance>
std::int64_t SpatialIndex::scan(int begin, int end, const double* q, double qn, int k, int& filled, double* dist,
                                int* index, const Distance& distance) const {
    // Every dot product is summed in column order, as the blocked kernels in row_distances.h do;
    // a chunk of slots is advanced one column at a time so that the products vectorise across rows.
    const double* block = points_.data() + static_cast<std::size_t>(begin) * d_;
    const int stride = end - begin;
    double v[kScanChunk];
    for (int s0 = 0; s0 < stride; s0 += kScanChunk) {
        const int n = std::min(kScanChunk, stride - s0);
        double* dot = v;
        // 0.0 + the first product, exactly as a sum started at 0.0 (the sign of a zero included).
        const double q0 = q[0];
        for (int s = 0; s < n; ++s) dot[s] = 0.0 + q0 * block[s0 + s];
        for (int c = 1; c < d_; ++c) {
            const double qc = q[c];
            const double* col = block + static_cast<std::size_t>(c) * stride + s0;
            for (int s = 0; s < n; ++s) dot[s] += qc * col[s];
        }
        const double* norms = norms_.data() + begin + s0;
        for (int s = 0; s < n; ++s) v[s] = distance(dot[s], qn, norms[s]);
        const int* rows = row_of_.data() + begin + s0;
        for (int s = 0; s < n; ++s) {
            // Most rows are beyond a full list's last entry: one comparison rejects them.
            if (filled == k && v[s] > dist[k - 1]) continue;
            insert_nearest_ranked(v[s], rows[s], k, filled, dist, index);
        }
    }
    return stride;
}

template <class Distance>
std::int64_t SpatialIndex::descend(int node, const double* q, double qn, int k, int& filled, double* dist, int* index,
                                   const Distance& distance) const {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    if (n.left < 0) return scan(n.begin, n.end, q, qn, k, filled, dist, index, distance);
    int first = n.left, second = n.right;
    double first_bound = lower_bound(first, q, qn), second_bound = lower_bound(second, q, qn);
    if (second_bound < first_bound) {
        std::swap(first, second);
        std::swap(first_bound, second_bound);
    }
    // Strictly beyond the current last entry: a row at an equal distance may still win on its index.
    std::int64_t scanned = 0;
    if (filled < k || !(first_bound > dist[k - 1]))
        scanned += descend(first, q, qn, k, filled, dist, index, distance);
    if (filled < k || !(second_bound > dist[k - 1]))
        scanned += descend(second, q, qn, k, filled, dist, index, distance);
    return scanned;
}

template <class Distance>
std::int64_t SpatialIndex::nearest(const double* q, double qn, int k, int& filled, double* dist, int* index,
                                   const Distance& distance) const {
    const int all = static_cast<int>(row_of_.size());
    // A query whose bound could overflow is compared with every row.
    if (!(qn <= kMaxIndexedNorm) || indexed_ == 0) {
        std::int64_t scanned = 0;
        for (const Node& n : nodes_)
            if (n.left < 0) scanned += scan(n.begin, n.end, q, qn, k, filled, dist, index, distance);
        return scanned + scan(indexed_, all, q, qn, k, filled, dist, index, distance);
    }
    std::int64_t scanned = descend(0, q, qn, k, filled, dist, index, distance);
    return scanned + scan(indexed_, all, q, qn, k, filled, dist, index, distance);
}

}  // namespace vantrel::detail
