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

// Rows routed together.
constexpr std::size_t kRouteBatch = 256;

// Node reached by each of rows r0 .. r0 + m - 1 (m <= kRouteBatch). Rows equal
// to a threshold go left, NaN goes the node's missing-value side, and a
// categorical node sends its left set left. The batch moves down one level at
// a time: the walks of different rows are independent, so the processor
// overlaps them instead of waiting on one row's chain of loads and
// mispredicted branches.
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

// visit(row, leaf) for every row of X, row blocks on up to n_threads threads.
template <class Visit>
void for_each_leaf(const Tree& tree, const Matrix& X, int n_threads, const Visit& visit) {
    parallel_for_rows(n_threads, X.rows(), kParallelRows, [&](std::int64_t begin, std::int64_t end) {
        std::array<int, kRouteBatch> at{};
        for (Eigen::Index r0 = begin; r0 < end; r0 += static_cast<Eigen::Index>(kRouteBatch)) {
            const auto m = static_cast<std::size_t>(std::min<Eigen::Index>(kRouteBatch, end - r0));
            route_batch(tree, X, r0, m, at.data());
            for (std::size_t i = 0; i < m; ++i) {
                visit(r0 + static_cast<Eigen::Index>(i), tree.nodes[static_cast<std::size_t>(at[i])]);
            }
        }
    });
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
    for_each_leaf(*this, X, 1, [&](Eigen::Index r, const TreeNode& leaf) { out[r] = leaf.leaf_id; });
    return out;
}

void Tree::predict_into(const Matrix& X, Vector& out, int n_threads) const {
    check_routable(*this, X);
    if (out.size() != X.rows()) out.resize(X.rows());
    for_each_leaf(*this, X, n_threads, [&](Eigen::Index r, const TreeNode& leaf) { out[r] = leaf.value; });
}

Vector Tree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

}  // namespace zolbin
