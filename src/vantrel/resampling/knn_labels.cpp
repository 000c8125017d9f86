// Nearest-neighbour labels for synthetic rows.
#include "vantrel/resampling/knn_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "vantrel/resampling/row_distances.h"
#include "vantrel/resampling/spatial_index.h"
#include "zolbin/runtime/random.h"

namespace vantrel {
namespace {

// Labels each query row with the inverse-distance-weighted mean of its nearest reference rows. The
// public functions forward to the blocked versions, and the single-label path runs as a one-column
// case of the multi-column one. There, an oversized reference set is first cut down, then a
// spatial index answers some or all of the queries, and a block-by-block scan of all references
// answers whatever is left. Both routes fill the same kind of neighbour list with the same
// distance function and hand it to the same labelling step, so queries can be split between them.
constexpr double kSentinel = 1e300;  // distance of an empty list entry

// The squared distance references are ranked and weighted by. Cancellation can leave a tiny
// negative square.
double knn_distance(double dot, double qn, double rn) {
    // Expands |q - x|^2 as |q|^2 - 2 q.x + |x|^2. For q = 1 and x = 3 that is -6 + 1 + 9 = 4.
    // Index and scan share this function, so both round a distance built from the same dot product
    // alike; a different order of additions in one of them could change how near-ties rank.
    double v = -2.0 * dot + qn;
    v += rn;
    return v < 0.0 ? 0.0 : v;
}

}  // namespace

namespace detail {

zolbin::Vector knn_assign_y_blocked(const zolbin::Matrix& Q, const zolbin::Matrix& R, const zolbin::Vector& y_ref,
                                    zolbin::Matrix& workspace, Eigen::Index query_block, SearchMethod method) {
    if (y_ref.size() != R.rows()) throw std::invalid_argument("knn_assign_y: need one label per reference row");
    const zolbin::Matrix labels = knn_assign_columns_blocked(Q, R, y_ref, workspace, query_block, method);
    return labels.col(0);
}

zolbin::Matrix knn_assign_columns_blocked(const zolbin::Matrix& Q, const zolbin::Matrix& R,
                                          const zolbin::Matrix& y_ref, zolbin::Matrix& workspace,
                                          Eigen::Index query_block, SearchMethod method) {
    using Index = Eigen::Index;
    if (R.rows() == 0) throw std::invalid_argument("knn_assign_y needs at least one reference row");
    if (Q.cols() != R.cols()) throw std::invalid_argument("knn_assign_y: queries and references differ in columns");
    if (y_ref.rows() != R.rows()) throw std::invalid_argument("knn_assign_y: need one label per reference row");

    const int r = static_cast<int>(R.rows());
    const int d = static_cast<int>(R.cols());
    if (r > kKnnReferenceCap) {
        std::vector<int> order(static_cast<std::size_t>(r));
        std::iota(order.begin(), order.end(), 0);
        // The seed is the row count with its lowest bit set, so it depends on nothing in the data:
        // 6000 rows give seed 6001.
        zolbin::IndexLcg lcg(static_cast<std::uint64_t>(static_cast<std::int64_t>(r | 1)));
        lcg.partial_shuffle(order, kKnnReferenceCap);
        zolbin::Matrix R_cap(kKnnReferenceCap, d);
        zolbin::Matrix y_cap(kKnnReferenceCap, y_ref.cols());
        for (int i = 0; i < kKnnReferenceCap; ++i) {
            // Features and labels are copied through the same order entry, which keeps every label
            // with its row.
            R_cap.row(i) = R.row(order[static_cast<std::size_t>(i)]);
            y_cap.row(i) = y_ref.row(order[static_cast<std::size_t>(i)]);
        }
        // Recurses just once, because the copy has exactly kKnnReferenceCap rows and the test
        // above is strict. From here on, ties are decided by position in the shuffled copy.
        return knn_assign_columns_blocked(Q, R_cap, y_cap, workspace, query_block, method);
    }

    const Index m = Q.rows();
    zolbin::Matrix result(m, y_ref.cols());
    if (m == 0) return result;
    const int k = r <= 2 ? r : kKnnNeighbours;

    zolbin::Vector qn, rn;
    row_squared_norms(Q, qn);
    row_squared_norms(R, rn);

    // Each list starts full of sentinels: a reference enters only nearer than 1e300, and an
    // earlier reference stays ahead of a later one at the same distance.
    const auto start_list = [k](double* best_d, int* best_i) {
        for (int s = 0; s < k; ++s) {
            best_d[s] = kSentinel;
            best_i[s] = -1;
        }
    };
    // Turns one neighbour list into a row of the result. Distances are stored squared, hence the
    // root. With k = 2, squared distances 1 and 4 and labels 10 and 40, the weights are about 1
    // and 0.5, giving (10 + 20) / 1.5 = 20. The 1e-10 keeps an exact match from dividing by zero
    // and gives it a weight of 1e10, which outweighs ordinary neighbours. If no slot was filled, 0
    // / 0 yields NaN.
    const auto label = [&](Index a, const double* best_d, const int* best_i) {
        for (Index c = 0; c < y_ref.cols(); ++c) {
            double num = 0.0, den = 0.0;
            for (int s = 0; s < k; ++s) {
                if (best_i[s] < 0) continue;
                const double w = 1.0 / (std::sqrt(best_d[s]) + 1e-10);
                num += w * y_ref(best_i[s], c);
                den += w;
            }
            result(a, c) = num / den;
        }
    };

    Index searched = 0;  // queries [0, searched) are labelled
    const bool try_index = d > 0 && (method == SearchMethod::index ||
                                     (method == SearchMethod::automatic && r >= kIndexMinRows));
    if (try_index) {
        const SpatialIndex index(R, rn);
        const zolbin::Matrix qt = Q.transpose();  // each query's features contiguous
        const auto search = [&](Index a0, Index a1) {
            std::int64_t scanned = 0;
            for (Index a = a0; a < a1; ++a) {
                double best_d[kKnnNeighbours];
                int best_i[kKnnNeighbours];
                start_list(best_d, best_i);
                // The list counts as full from the start, since its k sentinels already occupy the
                // slots.
                int filled = k;
                scanned += index.nearest(qt.data() + a * d, qn[a], k, filled, best_d, best_i,
                                         [](double dot, double q, double x) { return knn_distance(dot, q, x); });
                label(a, best_d, best_i);
            }
            return scanned;
        };
        // In automatic mode a first batch of queries measures how much the index really scans; a
        // forced index takes all queries at once, so the verdict below no longer matters.
        const Index probes = method == SearchMethod::index ? m : std::min<Index>(m, kIndexProbeQueries);
        // Probe labels are final even when the index is then dropped: the scan resumes after them
        // instead of repeating them.
        searched = probes;
        if (index_pays_off(search(0, probes), static_cast<int>(probes), r)) {
            search(probes, m);
            searched = m;
        }
    }

    // One column of the workspace per query of the block, so each query's scan reads contiguous memory.
    const Index block = std::min(m, std::max<Index>(query_block, 1));
    if (searched < m) workspace.resize(r, block);
    zolbin::Matrix qt;
    for (Index a0 = searched; a0 < m; a0 += block) {
        // The last block may be short: with 2500 queries left to scan from 0 and a block of 1024,
        // the sizes are 1024, 1024 and 452. The workspace keeps its full width and the spare
        // columns go unread.
        const Index nb = std::min(block, m - a0);
        qt = Q.middleRows(a0, nb).transpose();
        // Shifted by a0 because the callback receives query numbers local to the block.
        const double* qn_block = qn.data() + a0;
        const double* rn_all = rn.data();
        cross_products(qt.data(), nb, d, R.data(), r, r, workspace.data(), r,
                       [qn_block, rn_all](double dot, Index a, Index j) {
                           return knn_distance(dot, qn_block[a], rn_all[j]);
                       });

        for (Index a = 0; a < nb; ++a) {
            const double* dist = workspace.data() + a * r;
            double best_d[kKnnNeighbours];
            int best_i[kKnnNeighbours];
            start_list(best_d, best_i);
            int filled = k;
            // References must be offered in ascending order, as that is what lets the lower row
            // win a tie.
            for (int j = 0; j < r; ++j) insert_nearest(dist[j], j, k, filled, best_d, best_i);
            label(a0 + a, best_d, best_i);
        }
    }
    return result;
}

}  // namespace detail

zolbin::Vector knn_assign_y(const zolbin::Matrix& Q, const zolbin::Matrix& R, const zolbin::Vector& y_ref,
                            zolbin::Matrix& workspace) {
    return detail::knn_assign_y_blocked(Q, R, y_ref, workspace, kKnnQueryBlock);
}

zolbin::Matrix knn_assign_columns(const zolbin::Matrix& Q, const zolbin::Matrix& R, const zolbin::Matrix& y_ref,
                                  zolbin::Matrix& workspace) {
    return detail::knn_assign_columns_blocked(Q, R, y_ref, workspace, kKnnQueryBlock);
}

}  // namespace vantrel
