// Construction of the models and evaluation of the additive ensemble: raw
// scores, and the classifier's probabilities and labels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/softmax_loss.h"
#include "vantrel/vantrel.h"
#include "zolbin/parallel.h"
#include "zolbin/usable_cores.h"

namespace vantrel {

using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::Vector;

VantrelBase::VantrelBase(VantrelConfig config) : config(std::move(config)) {}

int VantrelBase::thread_count() const { return threads_for(config.n_jobs); }

int threads_for(int n_jobs) {
    const int cores = zolbin::usable_cores();
    // More threads than cores would only take turns on them; the model is the
    // same for any count.
    if (n_jobs > 0) return std::min(n_jobs, cores);
    // -1 is every core, -2 all but one, ...; 0 counts as -1.
    const int back = n_jobs == 0 ? -1 : n_jobs;
    return std::max(1, cores + 1 + back);
}

VantrelRegressor::VantrelRegressor(VantrelConfig config) : VantrelBase(std::move(config)) {}

VantrelClassifier::VantrelClassifier(VantrelConfig config) : VantrelBase(std::move(config)) {}

namespace {

// Deepest tree routed through the perfect-tree layout; deeper ensembles (only
// possible with very large max_depth) take the per-tree path.
constexpr int kMaxFlatDepth = 12;
// Rows scored together: one block of X's columns and results stays in cache
// while every tree is applied to it.
constexpr Eigen::Index kRowBlock = 256;

// Every tree of an ensemble re-laid as a perfect binary tree of one common
// depth D, so routing a row is exactly D compare-and-step operations. A leaf
// above depth D is padded with inner nodes whose two subtrees both end in
// that leaf, so whichever way a padding node sends a row (NaN included) the
// leaf reached is the same as in the original tree.
struct FlatEnsemble {
    int depth = 0;
    std::size_t n_inner = 0;  // 2^D - 1 inner nodes per tree, in level order
    std::size_t n_leaf = 1;   // 2^D leaves per tree
    int max_feature = -1;
    std::vector<int> feature;
    std::vector<double> threshold;
    std::vector<std::uint8_t> missing_left;  // 1 where NaN goes left
    bool any_missing_left = false;           // routing then reads missing_left
    std::vector<double> scaled_value;        // leaf value times the learner's rate
    // Filled only when some tree has a categorical node: per inner node the
    // index of its category split in `splits`, or -1 for a threshold test.
    std::vector<int> category_split;
    std::vector<const zolbin::CategorySplit*> splits;
};

int tree_depth(const std::vector<zolbin::TreeNode>& nodes, int node) {
    const zolbin::TreeNode& n = nodes[static_cast<std::size_t>(node)];
    if (n.is_leaf) return 0;
    return 1 + std::max(tree_depth(nodes, n.left), tree_depth(nodes, n.right));
}

void flatten_node(const zolbin::Tree& tree, int src, std::size_t pos, int level, double rate, FlatEnsemble& flat,
                  std::size_t inner_base, std::size_t leaf_base) {
    const std::vector<zolbin::TreeNode>& nodes = tree.nodes;
    const zolbin::TreeNode& n = nodes[static_cast<std::size_t>(src)];
    if (level == flat.depth) {
        flat.scaled_value[leaf_base + pos - flat.n_inner] = n.value * rate;
        return;
    }
    if (n.is_leaf) {
        flat.feature[inner_base + pos] = 0;
        flat.threshold[inner_base + pos] = 0.0;
        flat.missing_left[inner_base + pos] = 0;
        if (!flat.category_split.empty()) flat.category_split[inner_base + pos] = -1;
        flatten_node(tree, src, 2 * pos + 1, level + 1, rate, flat, inner_base, leaf_base);
        flatten_node(tree, src, 2 * pos + 2, level + 1, rate, flat, inner_base, leaf_base);
        return;
    }
    if (!flat.category_split.empty()) {
        int index = -1;
        if (n.category_split >= 0) {
            index = static_cast<int>(flat.splits.size());
            flat.splits.push_back(&tree.category_splits[static_cast<std::size_t>(n.category_split)]);
        }
        flat.category_split[inner_base + pos] = index;
    }
    flat.feature[inner_base + pos] = n.feature;
    flat.threshold[inner_base + pos] = n.threshold;
    flat.missing_left[inner_base + pos] = n.missing_left ? 1 : 0;
    flat.any_missing_left = flat.any_missing_left || n.missing_left;
    flat.max_feature = std::max(flat.max_feature, n.feature);
    flatten_node(tree, n.left, 2 * pos + 1, level + 1, rate, flat, inner_base, leaf_base);
    flatten_node(tree, n.right, 2 * pos + 2, level + 1, rate, flat, inner_base, leaf_base);
}

// Adds the leaf values of trees [0, count) for rows [r0, r1) to result. The
// missing-value side is read only by ensembles that send NaN left somewhere
// (Missing), so the others route as fast as before it existed; category sets
// are read only by ensembles with a categorical node (Categorical).
template <int D, bool Missing, bool Categorical>
void route_block(const FlatEnsemble& flat, std::size_t count, const double* X, Eigen::Index n_rows,
                 Eigen::Index r0, Eigen::Index r1, double* result) {
    const int depth = D >= 0 ? D : flat.depth;
    for (std::size_t t = 0; t < count; ++t) {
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
                        left = zolbin::category_goes_left(*flat.splits[static_cast<std::size_t>(category[pos])], x,
                                                          missing_left[pos] != 0);
                    }
                }
                pos = 2 * pos + 2 - static_cast<std::size_t>(left);
            }
            result[r] += leaf[pos - flat.n_inner];
        }
    }
}

// route_block with the depth fixed at compile time for the common depths.
template <bool Missing, bool Categorical>
void route_rows(int depth, const FlatEnsemble& flat, std::size_t count, const double* X, Eigen::Index n_rows,
                Eigen::Index r0, Eigen::Index r1, double* result) {
    switch (depth) {
        case 0: route_block<0, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 1: route_block<1, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 2: route_block<2, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 3: route_block<3, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 4: route_block<4, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 5: route_block<5, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        case 6: route_block<6, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
        default: route_block<-1, Missing, Categorical>(flat, count, X, n_rows, r0, r1, result); break;
    }
}

// Adds to `result` (one entry per row of X) leaf value x rate of the learners
// first, first + stride, ... (count of them), in that order, on up to
// n_threads threads.
void add_learners(const std::vector<VantrelBase::WeakLearner>& learners, std::size_t first, std::size_t stride,
                  std::size_t count, const Matrix& X, int n_threads, Vector& result) {
    const auto at = [&](std::size_t t) -> const VantrelBase::WeakLearner& { return learners[first + t * stride]; };
    // Every row receives base score, then one product leaf value x rate per
    // learner in round order; that sequence fixes the floating-point result,
    // whichever loop order computes it.
    int depth = 0;
    for (std::size_t t = 0; t < count; ++t) {
        const auto& nodes = at(t).tree.nodes;
        if (nodes.empty()) throw std::runtime_error("PartitionTree not fitted");
        depth = std::max(depth, tree_depth(nodes, 0));
    }

    if (depth > kMaxFlatDepth) {
        Vector scratch(X.rows());
        for (std::size_t t = 0; t < count; ++t) {
            const VantrelBase::WeakLearner& learner = at(t);
            learner.tree.predict_into(X, scratch, n_threads);
            const double lr = learner.learning_rate;
            for (Eigen::Index i = 0; i < X.rows(); ++i) result[i] += scratch[i] * lr;
        }
        return;
    }

    FlatEnsemble flat;
    flat.depth = depth;
    flat.n_leaf = std::size_t{1} << depth;
    flat.n_inner = flat.n_leaf - 1;
    flat.feature.resize(count * flat.n_inner);
    flat.threshold.resize(count * flat.n_inner);
    flat.missing_left.resize(count * flat.n_inner);
    flat.scaled_value.resize(count * flat.n_leaf);
    for (std::size_t t = 0; t < count; ++t) {
        if (!at(t).tree.category_splits.empty()) flat.category_split.resize(count * flat.n_inner);
    }
    for (std::size_t t = 0; t < count; ++t) {
        flatten_node(at(t).tree, 0, 0, 0, at(t).learning_rate, flat, t * flat.n_inner, t * flat.n_leaf);
    }
    if (flat.max_feature >= X.cols()) throw std::invalid_argument("X lacks a column the tree tests");

    const double* x = X.data();
    double* out = result.data();
    const Eigen::Index n = X.rows();
    // Rows are independent, so blocks of them go to different threads; each
    // row still receives its terms in round order.
    const Eigen::Index n_blocks = (n + kRowBlock - 1) / kRowBlock;
    const int groups = static_cast<int>(std::min<Eigen::Index>(n_blocks, n_threads));
    zolbin::parallel_for(groups, groups, [&](int g) {
        const Eigen::Index first = n_blocks * g / groups;
        const Eigen::Index last = n_blocks * (g + 1) / groups;
        for (Eigen::Index b = first; b < last; ++b) {
            const Eigen::Index r0 = b * kRowBlock;
            const Eigen::Index r1 = std::min(n, r0 + kRowBlock);
            if (!flat.category_split.empty()) {
                route_rows<true, true>(depth, flat, count, x, n, r0, r1, out);
            } else if (flat.any_missing_left) {
                route_rows<true, false>(depth, flat, count, x, n, r0, r1, out);
            } else {
                route_rows<false, false>(depth, flat, count, x, n, r0, r1, out);
            }
        }
    });
}

}  // namespace

Vector VantrelBase::predict_from_trees(const Matrix& X, int n_trees) const {
    const auto available = static_cast<int>(weak_learners.size());
    if (n_trees > available) {
        throw std::invalid_argument("n_trees exceeds the number of weak learners");
    }
    const auto count = static_cast<std::size_t>(n_trees < 0 ? available : n_trees);
    Vector result = Vector::Constant(X.rows(), base_score);
    if (count == 0) return result;
    add_learners(weak_learners, 0, 1, count, X, thread_count(), result);
    return result;
}

namespace {

void check_prediction_input(const VantrelBase& model, const Matrix& X) {
    if (!model.fitted) throw std::runtime_error("Model not fitted");
    const auto fitted_cols = static_cast<Eigen::Index>(model.feature_indices.size());
    if (X.cols() != fitted_cols) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns but the model was fitted on " +
                                    std::to_string(fitted_cols));
    }
}

}  // namespace

Vector VantrelBase::predict_raw(const Matrix& X) const {
    check_prediction_input(*this, X);
    if (n_outputs() > 1) throw std::logic_error("a multiclass model has one raw score per class");
    return predict_from_trees(X, -1);
}

std::vector<double> VantrelBase::base_scores() const {
    return class_base_scores.empty() ? std::vector<double>{base_score} : class_base_scores;
}

Matrix VantrelBase::predict_raw_outputs(const Matrix& X, int n_rounds) const {
    check_prediction_input(*this, X);
    return outputs_from_trees(X, n_rounds);
}

Matrix VantrelBase::outputs_from_trees(const Matrix& X, int n_rounds) const {
    const int k = n_outputs();
    const int available = n_rounds_fitted();
    if (n_rounds > available) throw std::invalid_argument("n_rounds exceeds the rounds of the model");
    const auto rounds = static_cast<std::size_t>(n_rounds < 0 ? available : n_rounds);
    if (k == 1) return predict_from_trees(X, static_cast<int>(rounds));
    const std::vector<double> base = base_scores();
    Matrix raw(X.rows(), k);
    for (int c = 0; c < k; ++c) {
        Vector column = Vector::Constant(X.rows(), base[static_cast<std::size_t>(c)]);
        if (rounds > 0) {
            add_learners(weak_learners, static_cast<std::size_t>(c), static_cast<std::size_t>(k), rounds, X,
                         thread_count(), column);
        }
        raw.col(c) = column;
    }
    return raw;
}

Matrix VantrelBase::round_output(const Matrix& X, int round) const {
    check_prediction_input(*this, X);
    if (round < 0 || round >= n_rounds_fitted()) throw std::invalid_argument("round out of range");
    const int k = n_outputs();
    Matrix out(X.rows(), k);
    for (int c = 0; c < k; ++c) {
        Vector column = Vector::Zero(X.rows());
        const std::size_t learner = static_cast<std::size_t>(round) * static_cast<std::size_t>(k) +
                                    static_cast<std::size_t>(c);
        add_learners(weak_learners, learner, 1, 1, X,
                     thread_count(), column);
        out.col(c) = column;
    }
    return out;
}

Matrix probabilities_from_raw(const Vector& raw) {
    Matrix proba(raw.size(), 2);
    for (Eigen::Index i = 0; i < raw.size(); ++i) {
        const double p = sigmoid(raw[i]);
        proba(i, 0) = 1.0 - p;
        proba(i, 1) = p;
    }
    return proba;
}

IntVector labels_from_raw(const Vector& raw) {
    IntVector labels(raw.size());
    for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = sigmoid(raw[i]) >= 0.5 ? 1 : 0;
    return labels;
}

Matrix VantrelClassifier::predict_proba(const Matrix& X) const {
    if (n_outputs() > 1) return softmax_rows(predict_raw_outputs(X));
    return probabilities_from_raw(predict_raw(X));
}

IntVector VantrelClassifier::predict_labels(const Matrix& X) const {
    if (n_outputs() == 1) return labels_from_raw(predict_raw(X));
    return labels_from_raw_outputs(predict_raw_outputs(X));
}

IntVector labels_from_raw_outputs(const Matrix& raw) {
    IntVector labels(raw.rows());
    for (Eigen::Index i = 0; i < raw.rows(); ++i) {
        Eigen::Index best = 0;
        // Strictly greater: the lowest class wins a tie; NaN never wins.
        for (Eigen::Index c = 1; c < raw.cols(); ++c) {
            if (raw(i, c) > raw(i, best)) best = c;
        }
        labels[i] = static_cast<int>(best);
    }
    return labels;
}

}  // namespace vantrel
