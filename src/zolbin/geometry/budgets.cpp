#include "zolbin/geometry/budgets.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace zolbin {

namespace {

// Mean over each partition of the rows' mean absolute coordinate; 0 for an empty partition.
std::vector<double> spread_weights(const IntVector& ids, const Matrix& X, const std::vector<int>& counts) {
    const Eigen::Index n = ids.size();
    const Eigen::Index d = X.cols();
    std::vector<double> weights(counts.size(), 0.0);
    if (d == 0) return weights;  // no coordinates to measure: every weight stays 0

    // Column by column so that the matrix is read in storage order; each row still
    // accumulates its columns left to right.
    std::vector<double> row_abs(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index j = 0; j < d; ++j) {
        const double* col = X.col(j).data();
        for (Eigen::Index i = 0; i < n; ++i) row_abs[static_cast<std::size_t>(i)] += std::abs(col[i]);
    }
    const double dd = static_cast<double>(d);
    for (Eigen::Index i = 0; i < n; ++i) weights[static_cast<std::size_t>(ids[i])] += row_abs[static_cast<std::size_t>(i)] / dd;
    for (std::size_t k = 0; k < weights.size(); ++k) {
        if (counts[k] > 0) weights[k] /= static_cast<double>(counts[k]);
    }
    return weights;
}

}  // namespace

IntVector compute_budgets(const IntVector& partition_ids, int n_target, int min_per_partition,
                          bool variance_weighted, const Matrix& X, bool cap_at_size) {
    if (partition_ids.size() == 0) return IntVector();
    const int K = partition_ids.maxCoeff() + 1;
    const auto Ks = static_cast<std::size_t>(K);

    std::vector<int> counts(Ks, 0);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) ++counts[static_cast<std::size_t>(partition_ids[i])];

    std::vector<double> weights;
    if (variance_weighted) {
        weights = spread_weights(partition_ids, X, counts);
    } else {
        weights.assign(counts.begin(), counts.end());
    }
    double total = 0.0;
    for (double w : weights) total += w;

    IntVector budgets(K);
    if (total < 1e-12) {
        // Nothing to weigh by: an even split, without remainder correction or cap.
        const int q = n_target / K;
        const int s = n_target % K;
        for (int k = 0; k < K; ++k) budgets[k] = std::max(min_per_partition, k < s ? q + 1 : q);
        return budgets;
    }

    std::vector<double> frac(Ks);
    long long assigned = 0;
    for (int k = 0; k < K; ++k) {
        const double raw = weights[static_cast<std::size_t>(k)] / total * static_cast<double>(n_target);
        const double fl = std::floor(raw);
        // The remainder is taken from the floor, not from a budget raised to the minimum.
        frac[static_cast<std::size_t>(k)] = raw - fl;
        budgets[k] = std::max(static_cast<int>(fl), min_per_partition);
        assigned += budgets[k];
    }
    const long long rest = static_cast<long long>(n_target) - assigned;

    if (rest != 0) {
        // Equal remainders are visited in partition order.
        std::vector<int> order(Ks);
        std::iota(order.begin(), order.end(), 0);
        const std::size_t visits = static_cast<std::size_t>(std::min<long long>(rest > 0 ? rest : -rest, K));
        if (rest > 0) {
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return frac[static_cast<std::size_t>(a)] > frac[static_cast<std::size_t>(b)];
            });
            // A partition that is already full drops its unit rather than passing it on.
            for (std::size_t v = 0; v < visits; ++v) {
                const int k = order[v];
                if (budgets[k] < counts[static_cast<std::size_t>(k)]) ++budgets[k];
            }
        } else {
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return frac[static_cast<std::size_t>(a)] < frac[static_cast<std::size_t>(b)];
            });
            for (std::size_t v = 0; v < visits; ++v) {
                const int k = order[v];
                if (budgets[k] > min_per_partition) --budgets[k];
            }
        }
    }

    if (cap_at_size) {
        for (int k = 0; k < K; ++k) budgets[k] = std::min(budgets[k], counts[static_cast<std::size_t>(k)]);
    }
    return budgets;
}

}  // namespace zolbin
