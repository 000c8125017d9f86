/*
 * Prepares the inputs for growing a partition tree and hands the growing itself to the shared tree
 * grower. A build checks its inputs, settles the leaf limits from the config or from the data's
 * shape, makes sure each continuous column has candidate thresholds, and then lets grow_tree fill
 * this object and return its result. The thresholds stay in the object between builds, so repeated
 * builds can skip the sorting. The two split evaluators run the grower's search on a chosen set of
 * rows without changing the tree.
 */
#include "zolbin/geometry/partition_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "zolbin/runtime/cancellation.h"
#include "zolbin/learner/tree_grower.h"

namespace zolbin {

namespace {

// Candidate thresholds of one column: U + 1 quantiles of its distinct
// non-NaN values, U = min(#distinct, n_bins). They may repeat.
Vector distinct_quantile_edges(const Matrix& X, int column, int n_bins, std::vector<double>& scratch) {
    scratch.clear();
    const double* col = X.col(column).data();
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        // NaN has no place in the ordering that std::sort needs, so it must be left out before the
        // sort.
        if (!std::isnan(col[r])) scratch.push_back(col[r]);
    }
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    const auto distinct = static_cast<std::ptrdiff_t>(scratch.size());
    // A column with only NaN, or no rows at all, gets an empty edge vector.
    if (distinct == 0) return Vector();
    const std::ptrdiff_t U = std::max<std::ptrdiff_t>(0, std::min<std::ptrdiff_t>(distinct, n_bins));
    Vector e(U + 1);
    e[0] = scratch[0];
    for (std::ptrdiff_t i = 1; i <= U; ++i) {
        // Spreads U steps evenly over the sorted distinct values. Values 0, 10, 20, 30, 40 with 2
        // bins give positions 0, 2, 4 and edges 0, 20, 40. With 10 bins U is 5, and steps 2 and 3
        // (1.6 and 2.4) both round to position 2, which is how repeats arise.
        const double pos = std::round(static_cast<double>(i) / static_cast<double>(U) *
                                      static_cast<double>(distinct - 1));
        const auto p = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(pos), 0, distinct - 1);
        e[i] = scratch[static_cast<std::size_t>(p)];
    }
    return e;
}

}  // namespace

IntVector PartitionTree::build(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                               const std::vector<int>& binary_features_arg, const Vector& y,
                               const ZolbinConfig& config) {
    check_grower_inputs(X, Xb, continuous_features, binary_features_arg, y);
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();

    GrowerParams params;
    params.max_leaves = config.n_partitions;
    params.min_samples_leaf = config.min_samples_leaf;
    // Tuning replaces both configured limits, and d counts all columns of X, not just the
    // continuous ones.
    if (config.auto_tune) {
        const auto tuned = auto_tune_params(static_cast<int>(n), static_cast<int>(d), true);
        params.max_leaves = tuned.first;
        params.min_samples_leaf = tuned.second;
    }
    params.max_depth = config.max_depth;
    params.n_bins = config.n_bins;
    params.split_strategy = config.split_strategy;
    params.random_state = config.random_state;
    params.n_threads = config.n_threads;  // the tree is the same for any count

    // Cleared before other members change, so a build that ends in an exception does not leave the
    // tree marked as fitted.
    fitted = false;
    binary_features = binary_features_arg;
    // Edges are reused while the flag holds and the feature list is the same, order included; X
    // and config.n_bins are not part of this test.
    if (!edges_valid || edge_features != continuous_features || edges.size() != continuous_features.size()) {
        std::vector<double> scratch;
        scratch.reserve(static_cast<std::size_t>(n));
        // Stays false until the loop completes, so a cancelled build cannot leave a partial edge
        // list that passes for a full one.
        edges_valid = false;
        edges.clear();
        edges.reserve(continuous_features.size());
        for (const int c : continuous_features) {
            check_cancellation();  // one sort per column
            edges.push_back(distinct_quantile_edges(X, c, config.n_bins, scratch));
        }
        edges_valid = true;
        edge_features = continuous_features;
    }
    n_bins = config.n_bins;
    return grow_tree(X, Xb, continuous_features, edges, binary_features, y, params, *this);
}

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool dimension_scaled) {
    // 64-bit throughout so that large d cannot overflow 80 * d or d + 2.
    std::int64_t m;
    if (dimension_scaled) {
        const std::int64_t scaled = 80 * static_cast<std::int64_t>(d);
        m = scaled > 17 ? scaled / 3 : 5;
    } else {
        m = static_cast<std::int64_t>(d) + 2;
        const double root = std::sqrt(static_cast<double>(n));
        if (root > static_cast<double>(m)) m = static_cast<std::int64_t>(root);
    }
    m = std::min<std::int64_t>(m, std::numeric_limits<int>::max());
    // Only a negative d can make m non-positive; divide by at least 1 then.
    std::int64_t leaves = 3 * static_cast<std::int64_t>(n) / (2 * std::max<std::int64_t>(m, 1));
    // With n = 10000 and d = 10, the scaled branch gives m = 266 and 56 leaves, the other m = 100
    // and 150 leaves. At n = 1000 the scaled result of 5 is raised to 30.
    leaves = std::clamp<std::int64_t>(leaves, 30, 1500);
    return {static_cast<int>(leaves), static_cast<int>(m)};
}

SplitResult PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& Xb,
                                                      const std::vector<int>& continuous_features,
                                                      const Vector& y, const std::vector<Vector>& edges_arg,
                                                      int n_bins_arg, int min_samples_leaf, SplitStrategy strategy,
                                                      std::uint64_t seed) const {
    if (Xb.cols() < static_cast<Eigen::Index>(continuous_features.size()) ||
        edges_arg.size() < continuous_features.size()) {
        throw std::invalid_argument("Xb and edges need one entry per continuous feature");
    }
    // The histogram buffer is local, so calls share no scratch state through the object.
    std::vector<HistogramSlot> hist;
    return search_continuous_split(rows.data(), rows.size(), Xb, continuous_features, y, edges_arg, n_bins_arg,
                                   min_samples_leaf, strategy, seed, hist);
}

SplitResult PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const Matrix& X,
                                                  const std::vector<int>& binary_features_arg,
                                                  const Vector& y) const {
    return search_binary_split(rows.data(), rows.size(), X, binary_features_arg, y);
}

}  // namespace zolbin
