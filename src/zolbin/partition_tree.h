// Histogram regression tree grown breadth-first on 8-bit bin codes. It is both
// the boosting engine's weak learner (random thresholds, leaf values are the
// round's predictions) and the geometry model's partitioner (best thresholds,
// leaf ids are the partitions).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zolbin/config.h"
#include "zolbin/types.h"

namespace zolbin {

struct TreeNode {
    int feature = -1;        // column of X tested here
    double threshold = 0.0;  // rows with X(row, feature) <= threshold go left; NaN goes right
    bool is_binary = false;  // split came from the binary-feature search (informational)
    int left = -1;           // index of the left child in the node list
    int right = -1;          // always left + 1
    bool is_leaf = false;
    int leaf_id = -1;   // leaves are numbered in the order they leave the work queue
    double value = 0.0;  // mean target of the leaf's training rows
};

struct SplitResult {
    bool found = false;
    int feature = -1;  // column of X
    double threshold = 0.0;
    bool is_binary = false;
    double gain = -1.0;
    int bin = -1;  // last bin sent left (continuous splits only)
};

class PartitionTree {
public:
    std::vector<TreeNode> nodes;  // node 0 is the root; children come in pairs
    std::vector<double> feature_importances;  // total gain per column of X, normalised when positive
    int n_features = 0;
    int n_leaves = 0;
    bool fitted = false;
    // Edge cache: candidate thresholds per continuous feature, valid for
    // `edge_features`. The boosting engine pre-seeds it with its binner's edges.
    std::vector<Vector> edges;
    std::vector<int> edge_features;
    std::vector<int> binary_features;
    int n_bins = 0;
    bool edges_valid = false;

    // Grows the tree on the n x d matrix X and target y (length n). Column i of
    // Xb holds the bin codes (each <= config.n_bins) of continuous_features[i];
    // binary_features are split at 0 (<= 0 goes left). Columns in neither list
    // are never tested. Returns the leaf id of every training row.
    // Cost: one pass over a node's rows and codes per node, plus one sort per
    // continuous column when the edge cache has to be rebuilt.
    // Throws std::invalid_argument when the shapes of Xb, y or the feature
    // lists do not fit X.
    IntVector build(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<int>& binary_features, const Vector& y, const ZolbinConfig& config);

    // Leaf id of every row of X (X needs every column the tree tests).
    [[nodiscard]] IntVector apply(const Matrix& X) const;

    // Writes the leaf value of every row of X into out, resizing out only when
    // its length differs from X's row count.
    void predict_into(const Matrix& X, Vector& out) const;

    // Leaf value of every row of X.
    [[nodiscard]] Vector predict(const Matrix& X) const;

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
