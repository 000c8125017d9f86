#include "zolbin/tree.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace zolbin {

namespace {

void check_routable(const Tree& tree, const Matrix& X) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    if (tree.max_tested_feature() >= X.cols()) throw std::invalid_argument("X lacks a column the tree tests");
}

// Leaf reached by row r; rows equal to a threshold go left.
inline const TreeNode& route(const std::vector<TreeNode>& nodes, const Matrix& X, Eigen::Index r) {
    const TreeNode* node = &nodes[0];
    while (!node->is_leaf) {
        const double x = X(r, node->feature);
        node = &nodes[static_cast<std::size_t>(x <= node->threshold ? node->left : node->right)];
    }
    return *node;
}

}  // namespace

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
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = route(nodes, X, r).leaf_id;
    return out;
}

void Tree::predict_into(const Matrix& X, Vector& out) const {
    check_routable(*this, X);
    if (out.size() != X.rows()) out.resize(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) out[r] = route(nodes, X, r).value;
}

Vector Tree::predict(const Matrix& X) const {
    Vector out;
    predict_into(X, out);
    return out;
}

}  // namespace zolbin
