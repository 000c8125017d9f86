#include "zolbin/learner/tree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "zolbin/runtime/parallel.h"

namespace zolbin {

namespace {

void check_routable(const Tree& tree, const Matrix& X) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    if (tree.max_tested_feature() >= X.cols()) throw std::invalid_argument("X lacks a column the tree tests");
}

// Rows routed together.
constexpr std::size_t kRouteBatch = 256;

// Node reached by each of rows row(0) .. row(m - 1) (m <= kRouteBatch). Rows equal
// to a threshold go left, NaN goes the node's missing-value side, and a
// categorical node sends its left set left. The batch moves down one level at
// a time: the walks of different rows are independent, so the processor
// overlaps them instead of waiting on one row's chain of loads and
// mispredicted branches.
template <class Row>
void route_batch(const Tree& tree, const Matrix& X, const Row& row, std::size_t m, int* at) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    std::fill(at, at + m, 0);
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t i = 0; i < m; ++i) {
            const TreeNode& node = nodes[static_cast<std::size_t>(at[i])];
            if (node.is_leaf) continue;
            moved = true;
            const double x = X(row(i), node.feature);
            const bool left = node.category_split < 0
                                  ? (x <= node.threshold) | (node.missing_left & std::isnan(x))
                                  : category_goes_left(
                                        tree.category_splits[static_cast<std::size_t>(node.category_split)], x,
                                        node.missing_left);
            at[i] = left ? node.left : node.right;
        }
    }
}

// visit(r, leaf) for the rows r = row(0) .. row(count - 1) of X, blocks of
// positions on up to n_threads threads.
template <class Row, class Visit>
void for_each_leaf(const Tree& tree, const Matrix& X, Eigen::Index count, const Row& row, int n_threads,
                   const Visit& visit) {
    parallel_for_rows(n_threads, count, cutoffs::kRouteRows, [&](std::int64_t begin, std::int64_t end) {
        std::array<int, kRouteBatch> at{};
        for (Eigen::Index p0 = begin; p0 < end; p0 += static_cast<Eigen::Index>(kRouteBatch)) {
            const auto m = static_cast<std::size_t>(std::min<Eigen::Index>(kRouteBatch, end - p0));
            const auto batch_row = [&](std::size_t i) { return row(p0 + static_cast<Eigen::Index>(i)); };
            route_batch(tree, X, batch_row, m, at.data());
            for (std::size_t i = 0; i < m; ++i) visit(batch_row(i), tree.nodes[static_cast<std::size_t>(at[i])]);
        }
    });
}

// The same for every row of X in order.
template <class Visit>
void for_each_leaf(const Tree& tree, const Matrix& X, int n_threads, const Visit& visit) {
    for_each_leaf(tree, X, X.rows(), [](Eigen::Index p) { return p; }, n_threads, visit);
}

}  // namespace

bool category_goes_left(const CategorySplit& split, double x, bool missing_left) {
    // NaN compares false with every code, which binary_search would take for a match.
    if (std::isnan(x)) return missing_left;
    if (std::binary_search(split.left.begin(), split.left.end(), x)) return true;
    if (std::binary_search(split.right.begin(), split.right.end(), x)) return false;
    return missing_left;
}

std::vector<double> Tree::leaf_values() const {
    std::vector<double> values(static_cast<std::size_t>(std::max(n_leaves, 0)), 0.0);
    for (const TreeNode& node : nodes) {
        if (node.is_leaf) values[static_cast<std::size_t>(node.leaf_id)] = node.value;
    }
    return values;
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

namespace {

// visit(r, leaf) for the listed rows of X, checked as the *_rows_into calls
// promise; `what` names the call in messages and out_rows is its output's length.
template <class Visit>
void for_listed_rows(const Tree& tree, const Matrix& X, const std::vector<int>& rows, Eigen::Index out_rows,
                     const char* what, int n_threads, const Visit& visit) {
    check_routable(tree, X);
    if (out_rows != X.rows()) throw std::invalid_argument(std::string(what) + " needs one output per row of X");
    for (const int r : rows) {
        if (r < 0 || r >= X.rows()) throw std::invalid_argument(std::string(what) + ": row outside X");
    }
    const auto row = [&rows](Eigen::Index p) { return static_cast<Eigen::Index>(rows[static_cast<std::size_t>(p)]); };
    for_each_leaf(tree, X, static_cast<Eigen::Index>(rows.size()), row, n_threads, visit);
}

}  // namespace

void Tree::predict_rows_into(const Matrix& X, const std::vector<int>& rows, Vector& out, int n_threads) const {
    for_listed_rows(*this, X, rows, out.size(), "predict_rows_into", n_threads,
                    [&](Eigen::Index r, const TreeNode& leaf) { out[r] = leaf.value; });
}

void Tree::apply_rows_into(const Matrix& X, const std::vector<int>& rows, IntVector& out, int n_threads) const {
    for_listed_rows(*this, X, rows, out.size(), "apply_rows_into", n_threads,
                    [&](Eigen::Index r, const TreeNode& leaf) { out[r] = leaf.leaf_id; });
}

Vector Tree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

}  // namespace zolbin
