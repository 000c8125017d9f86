// Exact nearest-row search over the rows of one matrix: a k-d tree with tight boxes skips
// the rows that provably cannot enter a query's list, and ranks every other row with the
// caller's own distance formula, so each list is exactly the one a full scan would give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vantrel/resampling/row_distances.h"  // insert_nearest_ranked: order-free list of the k nearest
#include "zolbin/runtime/types.h"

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
    // Where row i of the matrix is kept, 0 .. rows() - 1: rows at nearby positions lie in nearby
    // leaves, so queries taken in this order read much the same rows one after another.
    [[nodiscard]] int position(Eigen::Index row) const { return slot_of_[static_cast<std::size_t>(row)]; }

private:
    static constexpr int kDotRows = 64;  // rows of a leaf whose dot products are taken at once

    // dot[t] = sum over c = 0 .. d-1, in that order, of q[c] * col[c * stride + t] for t < count
    // (count <= kDotRows), each started as 0.0 + the first product, as the blocked kernels in
    // row_distances.h sum them. Rows go side by side in vector lanes, each lane a plain IEEE
    // product or sum, so a value does not depend on the lane width the processor offers.
    static void block_dots(const double* col, int stride, int count, const double* q, int d, double* dot);

    // One cache line: the descent reads nothing else of an inner node.
    struct alignas(64) Node {
        int begin, end;  // slots [begin, end)
        int left = -1;   // children, -1 for a leaf
        int right = -1;
        int column = 0;  // the coordinate the children were split on
        double max_norm = 0.0;  // largest squared norm of the node's rows
        // The children's smallest and largest coordinates along `column`: left, then right.
        double left_lo = 0.0, left_hi = 0.0, right_lo = 0.0, right_hi = 0.0;
    };

    int build(int begin, int end, int depth, std::vector<int>& order, const zolbin::Matrix& X,
              const zolbin::Vector& norms);
    [[nodiscard]] double lower_bound(int node, const double* q, double qn) const;
    // A lower bound for the children of `parent` from `reach`, the running sum of squared gaps
    // the descent keeps (its error analysis is in spatial_index.cpp).
    [[nodiscard]] double reach_bound(double reach, const Node& parent, double qn) const {
        return reach * (1.0 - reach_slack_) - (norm_slack_ * (qn + parent.max_norm) + kUnderflowSlack);
    }
    // The gap along one column between q's coordinate qc and the range [lo, hi], as lower_bound
    // computes it.
    [[nodiscard]] static double gap(double lo, double hi, double qc) {
        return std::max(lo - qc, 0.0) + std::max(qc - hi, 0.0);
    }
    template <class Distance>
    std::int64_t scan(int begin, int end, const double* q, double qn, int k, int& filled, double* dist, int* index,
                      const Distance& distance) const;
    template <class Distance>
    std::int64_t descend(int node, double reach, double* gaps, const double* q, double qn, int k, int& filled,
                         double* dist, int* index, const Distance& distance) const;

    int d_ = 0;
    int leaf_size_ = kDefaultLeafSize;
    int depth_ = 0;                  // levels of the tree
    int indexed_ = 0;                // slots [0, indexed_) are in the tree, the rest are scanned
    std::vector<int> row_of_;        // slot -> row of X
    std::vector<int> slot_of_;       // row of X -> slot
    // Copy of the rows by slot, one block per leaf and one for the rows set aside, each block
    // column-major: (slot s, column c) of the block [b, e) at b * d + c * (e - b) + (s - b).
    std::vector<double> points_;
    std::vector<double> norms_;      // per slot
    std::vector<Node> nodes_;        // nodes_[0] is the root when indexed_ > 0
    std::vector<double> lo_, hi_;    // per node, its rows' smallest and largest coordinates
    double relative_slack_ = 0.0;    // see spatial_index.cpp
    double reach_slack_ = 0.0;
    double norm_slack_ = 0.0;
    static constexpr double kUnderflowSlack = 1e-300;
};

template <class Distance>
std::int64_t SpatialIndex::scan(int begin, int end, const double* q, double qn, int k, int& filled, double* dist,
                                int* index, const Distance& distance) const {
    const double* block = points_.data() + static_cast<std::size_t>(begin) * d_;
    const int stride = end - begin;
    const double* norms = norms_.data() + begin;
    const int* rows = row_of_.data() + begin;
    double dot[kDotRows];
    for (int s0 = 0; s0 < stride; s0 += kDotRows) {
        const int count = std::min(kDotRows, stride - s0);
        block_dots(block + s0, stride, count, q, d_, dot);
        for (int t = 0; t < count; ++t) {
            const double v = distance(dot[t], qn, norms[s0 + t]);
            // Most rows are beyond a full list's last entry: one comparison rejects them.
            if (filled == k && v > dist[k - 1]) continue;
            insert_nearest_ranked(v, rows[s0 + t], k, filled, dist, index);
        }
    }
    return stride;
}

template <class Distance>
std::int64_t SpatialIndex::descend(int node, double reach, double* gaps, const double* q, double qn, int k,
                                   int& filled, double* dist, int* index, const Distance& distance) const {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    if (n.left < 0) {
        // The leaf's whole box is measured once before its rows are: on the path down only the
        // split coordinates were.
        if (filled == k && lower_bound(node, q, qn) > dist[k - 1]) return 0;
        return scan(n.begin, n.end, q, qn, k, filled, dist, index, distance);
    }
    const int c = n.column;
    const double before = gaps[c];
    int first = n.left, second = n.right;
    // A child's box lies inside its parent's, so its gap along c is at least the one so far.
    double first_gap = std::max(gap(n.left_lo, n.left_hi, q[c]), before);
    double second_gap = std::max(gap(n.right_lo, n.right_hi, q[c]), before);
    if (second_gap < first_gap) {
        std::swap(first, second);
        std::swap(first_gap, second_gap);
    }
    // Each step adds a non-negative term, so the sum only grows down the tree.
    const double first_reach = reach + (first_gap - before) * (first_gap + before);
    const double second_reach = reach + (second_gap - before) * (second_gap + before);
    // Strictly beyond the current last entry: a row at an equal distance may still win on its index.
    std::int64_t scanned = 0;
    if (filled < k || !(reach_bound(first_reach, n, qn) > dist[k - 1])) {
        gaps[c] = first_gap;
        scanned += descend(first, first_reach, gaps, q, qn, k, filled, dist, index, distance);
    }
    if (filled < k || !(reach_bound(second_reach, n, qn) > dist[k - 1])) {
        gaps[c] = second_gap;
        scanned += descend(second, second_reach, gaps, q, qn, k, filled, dist, index, distance);
    }
    gaps[c] = before;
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
    // The running sum starts from the gaps to the root's box, in column order.
    constexpr int kStackColumns = 64;
    double stack_gaps[kStackColumns];
    std::vector<double> heap_gaps;
    double* gaps = stack_gaps;
    if (d_ > kStackColumns) {
        heap_gaps.resize(static_cast<std::size_t>(d_));
        gaps = heap_gaps.data();
    }
    double reach = 0.0;
    for (int c = 0; c < d_; ++c) {
        gaps[c] = gap(lo_[static_cast<std::size_t>(c)], hi_[static_cast<std::size_t>(c)], q[c]);
        reach += gaps[c] * gaps[c];
    }
    std::int64_t scanned = 0;
    if (filled < k || !(reach_bound(reach, nodes_[0], qn) > dist[k - 1]))
        scanned = descend(0, reach, gaps, q, qn, k, filled, dist, index, distance);
    return scanned + scan(indexed_, all, q, qn, k, filled, dist, index, distance);
}

}  // namespace vantrel::detail
