// A fitted regression tree: its nodes and how rows are routed through them.
// Growth lives in tree_grower.h; this type only holds the result and predicts.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

struct TreeNode {
    int feature = -1;        // column of X tested here
    double threshold = 0.0;  // rows with X(row, feature) <= threshold go left
    bool missing_left = false;  // where NaN goes: left when set, else right
    bool is_binary = false;  // split came from the binary-feature search (informational)
    int left = -1;           // index of the left child in the node list
    int right = -1;          // always left + 1
    bool is_leaf = false;
    int leaf_id = -1;    // leaves are numbered in the order they leave the work queue (best-first: node order)
    double value = 0.0;  // mean target of the leaf's training rows
    int category_split = -1;  // index into Tree::category_splits; -1: the threshold test
    // Training weight that reached the node (its row count without weights);
    // an inner node's is the sum of its children's. Path-dependent
    // explanations weigh the two sides of a split by it. -1: unknown (a tree
    // stored before covers were kept).
    double cover = -1.0;
};

// Where a categorical node sends each category: the codes seen at fit, split
// into the left set and the rest. A NaN or a code not seen at fit follows the
// node's missing-value side, so both are routed alike.
struct CategorySplit {
    std::vector<double> left;   // ascending codes sent left
    std::vector<double> right;  // ascending codes sent right
};

// Whether a row whose categorical cell holds x goes left at a node with
// `split` and missing-value side `missing_left`. Cost: two binary searches.
[[nodiscard]] bool category_goes_left(const CategorySplit& split, double x, bool missing_left);

class Tree {
public:
    std::vector<TreeNode> nodes;              // node 0 is the root; children come in pairs
    std::vector<CategorySplit> category_splits;  // left sets of the categorical nodes; empty without them
    std::vector<double> feature_importances;  // total gain per column of X, normalised when positive
    int n_features = 0;
    int n_leaves = 0;
    bool fitted = false;

    // Leaf id of every row of X (X needs every column the tree tests).
    // Throws std::runtime_error before a fit and std::invalid_argument when X
    // lacks a tested column.
    [[nodiscard]] IntVector apply(const Matrix& X) const;

    // Writes the leaf value of every row of X into out, resizing out only when
    // its length differs from X's row count; large X are split into row blocks
    // on up to n_threads threads. Same failures as apply.
    void predict_into(const Matrix& X, Vector& out, int n_threads = 1) const;

    // Writes the leaf value of rows `rows` of X (distinct) into those entries
    // of out (which must have X's row count); the other entries stay as they are.
    // Same failures as apply, and std::invalid_argument for a row outside X.
    void predict_rows_into(const Matrix& X, const std::vector<int>& rows, Vector& out, int n_threads = 1) const;

    // Writes the leaf id of rows `rows` of X (distinct) into those entries of
    // out (which must have X's row count); the other entries stay as they
    // are. Same failures as predict_rows_into.
    void apply_rows_into(const Matrix& X, const std::vector<int>& rows, IntVector& out, int n_threads = 1) const;

    // Leaf value of every row of X.
    [[nodiscard]] Vector predict(const Matrix& X) const;

    // Value of every leaf, by leaf id.
    [[nodiscard]] std::vector<double> leaf_values() const;

    // Largest column index tested by any inner node, or -1 for a single leaf.
    [[nodiscard]] int max_tested_feature() const;
};

}  // namespace zolbin
