// The geometry model's partitioner: a histogram tree grown with the best
// thresholds on each column's distinct-value quantiles, whose leaf ids are the
// partitions. It keeps those thresholds so that regrowing on the same columns
// (a refit) skips the sorts.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zolbin/config.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

class PartitionTree : public Tree {
public:
    // Edge cache: candidate thresholds per continuous feature, valid for
    // `edge_features`.
    std::vector<Vector> edges;
    std::vector<int> edge_features;
    std::vector<int> binary_features;
    int n_bins = 0;
    bool edges_valid = false;

    // Grows the tree on the n x d matrix X and target y (length n). Column i of
    // Xb holds the bin codes (each <= config.n_bins) of continuous_features[i];
    // binary_features are split at 0 (<= 0 goes left). Columns in neither list
    // are never tested. Leaf budget and leaf size come from config, or from
    // auto_tune_params when config.auto_tune is set. Returns the leaf id of
    // every training row.
    // Cost: one pass over a node's rows and codes per node, plus one sort per
    // continuous column when the edge cache has to be rebuilt.
    // Throws std::invalid_argument when the shapes of Xb, y or the feature
    // lists do not fit X.
    IntVector build(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<int>& binary_features, const Vector& y, const ZolbinConfig& config);

    // Recommended (maximum leaves, minimum rows per leaf) for n rows and d
    // columns; dimension_scaled grows the leaf size with d.
    [[nodiscard]] static std::pair<int, int> auto_tune_params(int n, int d, bool dimension_scaled);

    // Best (or, under SplitStrategy::random, one drawn) threshold over the
    // continuous features for the given rows, scored from per-bin histograms.
    // edges[i] are the candidate thresholds of continuous_features[i]; `seed`
    // drives the random draws.
    [[nodiscard]] SplitResult evaluate_continuous_splits(const std::vector<int>& rows, const BinMatrix& Xb,
                                                         const std::vector<int>& continuous_features,
                                                         const Vector& y, const std::vector<Vector>& edges,
                                                         int n_bins, int min_samples_leaf, SplitStrategy strategy,
                                                         std::uint64_t seed) const;

    // Best split at 0 over the binary features for the given rows.
    [[nodiscard]] SplitResult evaluate_binary_splits(const std::vector<int>& rows, const Matrix& X,
                                                     const std::vector<int>& binary_features,
                                                     const Vector& y) const;
};

}  // namespace zolbin
