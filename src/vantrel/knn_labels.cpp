// Nearest-neighbour labels for synthetic rows.
#include "vantrel/knn_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "vantrel/row_distances.h"
#include "zolbin/random.h"

namespace vantrel {
namespace detail {

// Labels each query with the inverse-distance weighted mean of its nearest references' labels.
// Squared distances are computed for one block of queries at a time, so the workspace needs r x
// block entries rather than r x m; query_block sets memory use, and values below 1 count as 1.
zolbin::Vector knn_assign_y_blocked(const zolbin::Matrix& Q, const zolbin::Matrix& R, const zolbin::Vector& y_ref,
                                    zolbin::Matrix& workspace, Eigen::Index query_block) {
    using Index = Eigen::Index;
    if (R.rows() == 0) throw std::invalid_argument("knn_assign_y needs at least one reference row");
    if (Q.cols() != R.cols()) throw std::invalid_argument("knn_assign_y: queries and references differ in columns");
    if (y_ref.size() != R.rows()) throw std::invalid_argument("knn_assign_y: need one label per reference row");

    const int r = static_cast<int>(R.rows());
    const int d = static_cast<int>(R.cols());
    if (r > kKnnReferenceCap) {
        std::vector<int> order(static_cast<std::size_t>(r));
        std::iota(order.begin(), order.end(), 0);
        // The generator's seed depends on nothing but the row count, so repeated calls with
        // equally many references draw the same positions. Rows and labels are copied through the
        // same `order` entry, which keeps them paired.
        zolbin::IndexLcg lcg(static_cast<std::uint64_t>(static_cast<std::int64_t>(r | 1)));
        lcg.partial_shuffle(order, kKnnReferenceCap);
        zolbin::Matrix R_cap(kKnnReferenceCap, d);
        zolbin::Vector y_cap(kKnnReferenceCap);
        for (int i = 0; i < kKnnReferenceCap; ++i) {
            R_cap.row(i) = R.row(order[static_cast<std::size_t>(i)]);
            y_cap[i] = y_ref[order[static_cast<std::size_t>(i)]];
        }
        // R_cap has exactly kKnnReferenceCap rows, so the nested call skips this branch and the
        // recursion ends after one level.
        return knn_assign_y_blocked(Q, R_cap, y_cap, workspace, query_block);
    }

    const Index m = Q.rows();
    zolbin::Vector result(m);
    if (m == 0) return result;
    // One or two references are all used as neighbours, so k never asks for more rows than such a
    // small set has.
    const int k = r <= 2 ? r : kKnnNeighbours;

    zolbin::Vector qn, rn;
    row_squared_norms(Q, qn);
    row_squared_norms(R, rn);

    // One column of the workspace per query of the block, so each query's scan reads contiguous memory.
    const Index block = std::min(m, std::max<Index>(query_block, 1));
    workspace.resize(r, block);
    zolbin::Matrix qt;
    for (Index a0 = 0; a0 < m; a0 += block) {
        const Index nb = std::min(block, m - a0);
        qt = Q.middleRows(a0, nb).transpose();
        const double* qn_block = qn.data() + a0;
        const double* rn_all = rn.data();
        cross_products(qt.data(), nb, d, R.data(), r, r, workspace.data(), r,
                       [qn_block, rn_all](double dot, Index a, Index j) {
                           // Expands the squared distance as |q|^2 - 2 q.r + |r|^2. For q = (1, 2)
                           // and r = (4, 6): -2 x 16 + 5 + 52 = 25.
                           double v = -2.0 * dot + qn_block[a];
                           v += rn_all[j];
                           // Cancellation can leave a tiny negative square.
                           return v < 0.0 ? 0.0 : v;
                       });

        for (Index a = 0; a < nb; ++a) {
            const double* dist = workspace.data() + a * r;
            double best_d[kKnnNeighbours];
            int best_i[kKnnNeighbours];
            for (int s = 0; s < k; ++s) {
                best_d[s] = 1e300;
                best_i[s] = -1;
            }
            // Starts full of sentinels: a reference enters only nearer than 1e300, and
            // an earlier reference stays ahead of a later one at the same distance.
            int filled = k;
            for (int j = 0; j < r; ++j) insert_nearest(dist[j], j, k, filled, best_d, best_i);
            double num = 0.0, den = 0.0;
            for (int s = 0; s < k; ++s) {
                // A slot keeps -1 when no reference filled it, and -1 must not index y_ref.
                if (best_i[s] < 0) continue;
                // The small term keeps the weight finite at distance 0. Squared distances 1 and 4
                // with labels 0 and 3 weigh about 1 and 0.5, giving 1.5 / 1.5 = 1.
                const double w = 1.0 / (std::sqrt(best_d[s]) + 1e-10);
                num += w * y_ref[best_i[s]];
                den += w;
            }
            result[a0 + a] = num / den;
        }
    }
    return result;
}

}  // namespace detail

zolbin::Vector knn_assign_y(const zolbin::Matrix& Q, const zolbin::Matrix& R, const zolbin::Vector& y_ref,
                            zolbin::Matrix& workspace) {
    return detail::knn_assign_y_blocked(Q, R, y_ref, workspace, kKnnQueryBlock);
}

}  // namespace vantrel
