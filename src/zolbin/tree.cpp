#include "zolbin/tree.h"

#include <algorithm>
#include <array>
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

// Rows routed together by predict_into.
constexpr std::size_t kRouteBatch = 256;

// Node reached by each of rows r0 .. r0 + m - 1 (m <= kRouteBatch), the same
// leaves as route(). The batch moves down one level at a time: the walks of
// different rows are independent, so the processor overlaps them instead of
// waiting on one row's chain of loads and mispredicted branches.
void route_batch(const Tree& tree, const Matrix& X, Eigen::Index r0, std::size_t m, int* at) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    std::fill(at, at + m, 0);
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t i = 0; i < m; ++i) {
            const TreeNode& node = nodes[static_cast<std::size_t>(at[i])];
            if (node.is_leaf) continue;
            moved = true;
            const double x = X(r0 + static_cast<Eigen::Index>(i), node.feature);
            const bool left = node.category_split < 0
                                  ? (x <= node.threshold) | (node.missing_left & std::isnan(x))
                                  : category_goes_left(
                                        tree.category_splits[static_cast<std::size_t>(node.category_split)], x,
                                        node.missing_left);
            at[i] = left ? node.left : node.right;
        }
    }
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
        std::array<int, kRouteBatch> at{};
        for (Eigen::Index r0 = n * b / blocks; r0 < end; r0 += kRouteBatch) {
            const auto m = static_cast<std::size_t>(std::min<Eigen::Index>(kRouteBatch, end - r0));
            route_batch(*this, X, r0, m, at.data());
            for (std::size_t i = 0; i < m; ++i) out[r0 + static_cast<Eigen::Index>(i)] = nodes[static_cast<std::size_t>(at[i])].value;
        }
    });
}

Vector Tree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

}  // namespace zolbin
