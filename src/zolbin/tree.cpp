#include "zolbin/tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "zolbin/parallel.h"

namespace zolbin {

namespace {

// Fewer rows than this are routed on the calling thread.
constexpr Eigen::Index kParallelRows = 8192;

void check_routable(const Tree& tree, const Matrix& X) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    if (tree.max_tested_feature() >= X.cols()) throw std::invalid_argument("X lacks a column the tree tests");
}

// Leaf reached by row r; rows equal to a threshold go left, NaN goes the
// node's missing-value side, and a categorical node sends its left set left.
inline const TreeNode& route(const Tree& tree, const Matrix& X, Eigen::Index r) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    const TreeNode* node = &nodes[0];
    while (!node->is_leaf) {
        const double x = X(r, node->feature);
        const bool left = node->category_split < 0
                              ? x <= node->threshold || (node->missing_left && std::isnan(x))
                              : category_goes_left(tree.category_splits[static_cast<std::size_t>(node->category_split)],
                                                   x, node->missing_left);
        node = &nodes[static_cast<std::size_t>(left ? node->left : node->right)];
    }
    return *node;
}

}  // namespace

bool category_goes_left(const CategorySplit& split, double x, bool missing_left) {
    // NaN compares false with every code, which binary_search would take for a match.
    if (std::isnan(x)) return missing_left;
    if (std::binary_search(split.left.begin(), split.left.end(), x)) return true;
    if (std::binary_search(split.right.begin(), split.right.end(), x)) return false;
    return missing_left;
}

int Tree::max_tested_feature() const {
    int m = -1;
    for (const TreeNode& node : nodes) {
        if (!node.is_leaf) m = std::max(m, node.feature);
    }
    return m;
}

IntVector Tree::apply(const Matrix& X) const {
    check_routable(*this, X);
    IntVector out(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = route(*this, X, r).leaf_id;
    return out;
}

void Tree::predict_into(const Matrix& X, Vector& out, int n_threads) const {
    check_routable(*this, X);
    if (out.size() != X.rows()) out.resize(X.rows());
    const Eigen::Index n = X.rows();
    const int blocks = n >= kParallelRows ? std::max(n_threads, 1) : 1;
    parallel_for(blocks, blocks, [&](int b) {
        const Eigen::Index end = n * (b + 1) / blocks;
        for (Eigen::Index r = n * b / blocks; r < end; ++r) out[r] = route(*this, X, r).value;
    });
}

Vector Tree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

}  // namespace zolbin
