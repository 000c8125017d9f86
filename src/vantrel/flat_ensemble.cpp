// Laying out an ensemble's trees for prediction, and routing rows through them.
#include "vantrel/flat_ensemble.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "zolbin/runtime/parallel.h"

namespace vantrel {

namespace {

// Deepest trees laid out as perfect trees: 2^12 leaves per tree.
constexpr int kMaxPerfectDepth = 12;
// The perfect layout is taken when its slots number at most this many times
// the trees' nodes, plus a few per tree (a depth-3 tree has 15 slots), so
// sparse deep trees never inflate into 2^depth slots each.
constexpr std::size_t kPaddingFactor = 4;
constexpr std::size_t kFreeSlotsPerTree = 16;
// Rows scored together: one block of X's columns and results stays in cache
// while every tree is applied to it.
constexpr Eigen::Index kRowBlock = 256;

using Learner = FlatEnsemble::Learner;
using Perfect = FlatEnsemble::Perfect;
using Compact = FlatEnsemble::Compact;

const std::vector<zolbin::TreeNode>& nodes_of(const Learner& learner) {
    const std::vector<zolbin::TreeNode>& nodes = learner.tree->nodes;
    if (nodes.empty()) throw std::runtime_error("PartitionTree not fitted");
    return nodes;
}

// Depth of the deepest leaf, walking down from the root without recursion.
// Throws std::invalid_argument for an inner node that tests no column or links
// outside the tree, which no grown or loaded tree has.
int tree_depth(const std::vector<zolbin::TreeNode>& nodes) {
    int deepest = 0;
    std::vector<std::pair<int, int>> stack{{0, 0}};  // node, its depth
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        const zolbin::TreeNode& n = nodes[static_cast<std::size_t>(index)];
        if (n.is_leaf) {
            deepest = std::max(deepest, depth);
            continue;
        }
        const auto size = static_cast<int>(nodes.size());
        if (n.feature < 0 || n.left <= index || n.right <= index || n.left >= size || n.right >= size) {
            throw std::invalid_argument("a tree of the ensemble has an inner node without a column or children");
        }
        stack.emplace_back(n.left, depth + 1);
        stack.emplace_back(n.right, depth + 1);
    }
    return deepest;
}

int max_tested_feature(const std::vector<zolbin::TreeNode>& nodes) {
    int m = -1;
    for (const zolbin::TreeNode& n : nodes) {
        if (!n.is_leaf) m = std::max(m, n.feature);
    }
    return m;
}

// Index in `splits` of a copy of the node's category split, or -1.
int copy_split(const zolbin::Tree& tree, const zolbin::TreeNode& n, std::vector<zolbin::CategorySplit>& splits) {
    if (n.category_split < 0) return -1;
    if (static_cast<std::size_t>(n.category_split) >= tree.category_splits.size()) {
        throw std::invalid_argument("a tree of the ensemble names a category split it does not hold");
    }
    if (splits.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("too many category splits in the ensemble");
    }
    splits.push_back(tree.category_splits[static_cast<std::size_t>(n.category_split)]);
    return static_cast<int>(splits.size() - 1);
}

void lay_out_perfect(const zolbin::Tree& tree, int src, std::size_t pos, int level, double rate, Perfect& flat,
                     std::size_t inner_base, std::size_t leaf_base, std::vector<zolbin::CategorySplit>& splits) {
    const zolbin::TreeNode& n = tree.nodes[static_cast<std::size_t>(src)];
    if (level == flat.depth) {
        flat.scaled_value[leaf_base + pos - flat.n_inner] = n.value * rate;
        return;
    }
    const std::size_t at = inner_base + pos;
    if (n.is_leaf) {
        flat.feature[at] = 0;
        flat.threshold[at] = 0.0;
        flat.missing_left[at] = 0;
        if (!flat.category_split.empty()) flat.category_split[at] = -1;
        lay_out_perfect(tree, src, 2 * pos + 1, level + 1, rate, flat, inner_base, leaf_base, splits);
        lay_out_perfect(tree, src, 2 * pos + 2, level + 1, rate, flat, inner_base, leaf_base, splits);
        return;
    }
    if (!flat.category_split.empty()) flat.category_split[at] = copy_split(tree, n, splits);
    flat.feature[at] = n.feature;
    flat.threshold[at] = n.threshold;
    flat.missing_left[at] = n.missing_left ? 1 : 0;
    flat.any_missing_left = flat.any_missing_left || n.missing_left;
    lay_out_perfect(tree, n.left, 2 * pos + 1, level + 1, rate, flat, inner_base, leaf_base, splits);
    lay_out_perfect(tree, n.right, 2 * pos + 2, level + 1, rate, flat, inner_base, leaf_base, splits);
}

void lay_out_compact(const Learner& learner, Compact& flat, std::vector<zolbin::CategorySplit>& splits) {
    const zolbin::Tree& tree = *learner.tree;
    flat.first_node.push_back(flat.nodes.size());
    flat.first_leaf.push_back(flat.scaled_value.size());
    int leaves = 0;
    for (const zolbin::TreeNode& n : tree.nodes) {
        Compact::Node node;
        if (n.is_leaf) {
            node.left = leaves++;
            flat.scaled_value.push_back(n.value * learner.learning_rate);
        } else {
            node.threshold = n.threshold;
            node.feature = n.feature;
            node.left = n.left;
            node.right = n.right;
            node.missing_left = n.missing_left;
            node.category_split = copy_split(tree, n, splits);
        }
        flat.nodes.push_back(node);
    }
}

// Index of the k-th selected learner.
struct Selection {
    std::size_t first;
    std::size_t stride;
    std::size_t count;
    [[nodiscard]] std::size_t at(std::size_t k) const { return first + k * stride; }
};

// Adds the selected trees' leaf values for rows [r0, r1) to result. The
// missing-value side is read only by ensembles that send NaN left somewhere
// (Missing), so the others route as fast as before it existed; category sets
// are read only by ensembles with a categorical node (Categorical).
template <int D, bool Missing, bool Categorical>
void route_perfect(const Perfect& flat, const std::vector<zolbin::CategorySplit>& splits, const Selection& sel,
                   const double* X, Eigen::Index n_rows, Eigen::Index r0, Eigen::Index r1, double* result) {
    const int depth = D >= 0 ? D : flat.depth;
    for (std::size_t k = 0; k < sel.count; ++k) {
        const std::size_t t = sel.at(k);
        const int* feature = flat.feature.data() + t * flat.n_inner;
        const double* threshold = flat.threshold.data() + t * flat.n_inner;
        const std::uint8_t* missing_left = flat.missing_left.data() + t * flat.n_inner;
        const int* category = Categorical ? flat.category_split.data() + t * flat.n_inner : nullptr;
        const double* leaf = flat.scaled_value.data() + t * flat.n_leaf;
        for (Eigen::Index r = r0; r < r1; ++r) {
            std::size_t pos = 0;
            for (int level = 0; level < depth; ++level) {
                const double x = X[static_cast<Eigen::Index>(feature[pos]) * n_rows + r];
                // Rows at or below the threshold go left; NaN compares false and
                // goes right unless the node sends it left.
                bool left = x <= threshold[pos];
                if constexpr (Missing) left = left | ((missing_left[pos] != 0) & (x != x));
                if constexpr (Categorical) {
                    if (category[pos] >= 0) {
                        left = zolbin::category_goes_left(splits[static_cast<std::size_t>(category[pos])], x,
                                                          missing_left[pos] != 0);
                    }
                }
                pos = 2 * pos + 2 - static_cast<std::size_t>(left);
            }
            result[r] += leaf[pos - flat.n_inner];
        }
    }
}

// route_perfect with the depth fixed at compile time for the common depths.
template <bool Missing, bool Categorical>
void route_perfect_rows(const Perfect& flat, const std::vector<zolbin::CategorySplit>& splits, const Selection& sel,
                        const double* X, Eigen::Index n_rows, Eigen::Index r0, Eigen::Index r1, double* result) {
    switch (flat.depth) {
        case 0: route_perfect<0, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 1: route_perfect<1, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 2: route_perfect<2, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 3: route_perfect<3, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 4: route_perfect<4, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 5: route_perfect<5, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        case 6: route_perfect<6, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
        default: route_perfect<-1, Missing, Categorical>(flat, splits, sel, X, n_rows, r0, r1, result); break;
    }
}

// The same through each tree's own nodes: a row goes down until it reaches a
// leaf, by the rules of the tree itself (zolbin::Tree::predict_into).
void route_compact(const Compact& flat, const std::vector<zolbin::CategorySplit>& splits, const Selection& sel,
                   const double* X, Eigen::Index n_rows, Eigen::Index r0, Eigen::Index r1, double* result) {
    for (std::size_t k = 0; k < sel.count; ++k) {
        const std::size_t t = sel.at(k);
        const Compact::Node* nodes = flat.nodes.data() + flat.first_node[t];
        const double* leaf = flat.scaled_value.data() + flat.first_leaf[t];
        for (Eigen::Index r = r0; r < r1; ++r) {
            const Compact::Node* n = nodes;
            while (n->feature >= 0) {
                const double x = X[static_cast<Eigen::Index>(n->feature) * n_rows + r];
                const bool left =
                    n->category_split < 0
                        ? (x <= n->threshold) | (n->missing_left & (x != x))
                        : zolbin::category_goes_left(splits[static_cast<std::size_t>(n->category_split)], x,
                                                     n->missing_left);
                n = nodes + (left ? n->left : n->right);
            }
            result[r] += leaf[n->left];
        }
    }
}

}  // namespace

FlatEnsemble::FlatEnsemble(const std::vector<Learner>& learners) {
    const std::size_t count = learners.size();
    int depth = 0;
    std::size_t n_nodes = 0;
    max_feature_.reserve(count);
    for (const Learner& learner : learners) {
        const std::vector<zolbin::TreeNode>& nodes = nodes_of(learner);
        depth = std::max(depth, tree_depth(nodes));
        n_nodes += nodes.size();
        max_feature_.push_back(max_tested_feature(nodes));
    }
    const std::size_t slots = depth <= kMaxPerfectDepth ? (std::size_t{2} << depth) - 1 : 0;
    const bool perfect = depth <= kMaxPerfectDepth && count * slots <= kPaddingFactor * n_nodes + kFreeSlotsPerTree * count;
    if (!perfect) {
        compact_.nodes.reserve(n_nodes);
        compact_.first_node.reserve(count);
        compact_.first_leaf.reserve(count);
        for (const Learner& learner : learners) lay_out_compact(learner, compact_, splits_);
        return;
    }
    Perfect& flat = perfect_;
    flat.depth = depth;
    flat.n_leaf = std::size_t{1} << depth;
    flat.n_inner = flat.n_leaf - 1;
    flat.feature.resize(count * flat.n_inner);
    flat.threshold.resize(count * flat.n_inner);
    flat.missing_left.resize(count * flat.n_inner);
    flat.scaled_value.resize(count * flat.n_leaf);
    const bool categorical = std::any_of(learners.begin(), learners.end(),
                                         [](const Learner& l) { return !l.tree->category_splits.empty(); });
    if (categorical) flat.category_split.resize(count * flat.n_inner);
    for (std::size_t t = 0; t < count; ++t) {
        lay_out_perfect(*learners[t].tree, 0, 0, 0, learners[t].learning_rate, flat, t * flat.n_inner,
                        t * flat.n_leaf, splits_);
    }
}

std::size_t FlatEnsemble::bytes() const {
    std::size_t total = perfect_.feature.capacity() * sizeof(int) + perfect_.threshold.capacity() * sizeof(double) +
                        perfect_.missing_left.capacity() + perfect_.scaled_value.capacity() * sizeof(double) +
                        perfect_.category_split.capacity() * sizeof(int);
    total += compact_.nodes.capacity() * sizeof(Compact::Node) +
             compact_.scaled_value.capacity() * sizeof(double) +
             (compact_.first_node.capacity() + compact_.first_leaf.capacity()) * sizeof(std::size_t);
    for (const zolbin::CategorySplit& s : splits_) {
        total += sizeof s + (s.left.capacity() + s.right.capacity()) * sizeof(double);
    }
    return total + max_feature_.capacity() * sizeof(int);
}

void FlatEnsemble::add_to(const zolbin::Matrix& X, std::size_t first, std::size_t stride, std::size_t count,
                          int n_threads, zolbin::Vector& result) const {
    const Selection sel{first, stride, count};
    if (count == 0) return;
    if (sel.at(count - 1) >= size()) throw std::invalid_argument("more learners asked for than the ensemble holds");
    for (std::size_t k = 0; k < count; ++k) {
        if (max_feature_[sel.at(k)] >= X.cols()) throw std::invalid_argument("X lacks a column the tree tests");
    }
    const double* x = X.data();
    double* out = result.data();
    const Eigen::Index n = X.rows();
    // Rows are independent, so blocks of them go to different threads; each
    // row still receives its terms in the selection's order.
    const Eigen::Index n_blocks = (n + kRowBlock - 1) / kRowBlock;
    const int groups = static_cast<int>(std::min<Eigen::Index>(n_blocks, std::max(n_threads, 1)));
    zolbin::parallel_for(groups, groups, [&](int g) {
        const Eigen::Index begin = n_blocks * g / groups;
        const Eigen::Index end = n_blocks * (g + 1) / groups;
        for (Eigen::Index b = begin; b < end; ++b) {
            const Eigen::Index r0 = b * kRowBlock;
            const Eigen::Index r1 = std::min(n, r0 + kRowBlock);
            if (!perfect()) {
                route_compact(compact_, splits_, sel, x, n, r0, r1, out);
            } else if (!perfect_.category_split.empty()) {
                route_perfect_rows<true, true>(perfect_, splits_, sel, x, n, r0, r1, out);
            } else if (perfect_.any_missing_left) {
                route_perfect_rows<true, false>(perfect_, splits_, sel, x, n, r0, r1, out);
            } else {
                route_perfect_rows<false, false>(perfect_, splits_, sel, x, n, r0, r1, out);
            }
        }
    });
}

}  // namespace vantrel
