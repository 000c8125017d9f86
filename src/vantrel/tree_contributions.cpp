// TreeSHAP: the Shapley values of the path-dependent conditional expectation
// of each tree, found for all columns at once by following, down every path,
// the weights that the orderings of the path's columns give each of them.
#include "vantrel/tree_contributions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "zolbin/runtime/parallel.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Tree;
using zolbin::TreeNode;

namespace {

// Rows below which the work stays on the calling thread: a row costs a walk
// over every leaf of every tree, so even few rows repay the dispatch.
constexpr std::int64_t kMinParallelRows = 16;

// One column on the path from the root: the share of the training weight
// kept when the column is not in the coalition (zero), whether the row itself
// follows the path (one), and the summed weight of the coalition sizes that
// end with it.
struct PathElement {
    int feature = -1;
    double zero = 0.0;
    double one = 0.0;
    double weight = 0.0;
};

// Appends (feature, zero, one) to the `length` elements of path, spreading
// the weights of coalitions that include it or not.
void extend(PathElement* path, int length, double zero, double one, int feature) {
    path[length] = PathElement{feature, zero, one, length == 0 ? 1.0 : 0.0};
    const double denominator = length + 1;
    for (int i = length - 1; i >= 0; --i) {
        path[i + 1].weight += one * path[i].weight * (i + 1) / denominator;
        path[i].weight = zero * path[i].weight * (length - i) / denominator;
    }
}

// Undoes the extension by element `index` of the `length` elements of path.
void unwind(PathElement* path, int length, int index) {
    const double one = path[index].one;
    const double zero = path[index].zero;
    double next = path[length - 1].weight;
    for (int j = length - 2; j >= 0; --j) {
        if (one != 0.0) {
            const double kept = path[j].weight;
            path[j].weight = next * length / ((j + 1) * one);
            next = kept - path[j].weight * zero * (length - 1 - j) / length;
        } else {
            path[j].weight = path[j].weight * length / (zero * (length - 1 - j));
        }
    }
    for (int j = index; j < length - 1; ++j) {
        path[j].feature = path[j + 1].feature;
        path[j].zero = path[j + 1].zero;
        path[j].one = path[j + 1].one;
    }
}

// Total weight of the path with element `index` unwound, the path left as is.
double unwound_sum(const PathElement* path, int length, int index) {
    const double one = path[index].one;
    const double zero = path[index].zero;
    double total = 0.0;
    double next = path[length - 1].weight;
    for (int j = length - 2; j >= 0; --j) {
        if (one != 0.0) {
            const double w = next * length / ((j + 1) * one);
            total += w;
            next = path[j].weight - w * zero * (length - 1 - j) / length;
        } else {
            total += path[j].weight * length / (zero * (length - 1 - j));
        }
    }
    return total;
}

// The walk of one row through one tree, adding rate x the Shapley value of
// every column to phi (one entry per column).
struct ShapWalk {
    const Tree& tree;
    double rate;
    const Matrix& X;
    Eigen::Index row;
    double* phi;

    // Node `index`, reached with the path `parent` of `length` elements and
    // the split on `feature` that led here kept `zero` of the weight and is
    // followed by the row when `one` is 1. The path is copied to the slot
    // after the parent's, so the parent's stays for its other child.
    void visit(int index, PathElement* parent, int length, double zero, double one, int feature) const {
        PathElement* path = parent + length;
        std::copy(parent, parent + length, path);
        extend(path, length, zero, one, feature);
        ++length;
        const TreeNode& node = tree.nodes[static_cast<std::size_t>(index)];
        if (node.is_leaf) {
            const double value = node.value * rate;
            for (int i = 1; i < length; ++i) {
                const PathElement& e = path[i];
                if (e.one == e.zero) continue;  // adds nothing, and 0/0 when both are 0
                phi[e.feature] += unwound_sum(path, length, i) * (e.one - e.zero) * value;
            }
            return;
        }
        const double x = X(row, node.feature);
        const int hot = node_sends_left(tree, node, x) ? node.left : node.right;
        const int cold = hot == node.left ? node.right : node.left;
        // A column met again on the path leaves it first; its shares carry on.
        double incoming_zero = 1.0;
        double incoming_one = 1.0;
        for (int k = 1; k < length; ++k) {
            if (path[k].feature != node.feature) continue;
            incoming_zero = path[k].zero;
            incoming_one = path[k].one;
            unwind(path, length, k);
            --length;
            break;
        }
        // A side with no share of the weight and off the row's way adds
        // nothing: every weight below it is 0.
        const double hot_zero = incoming_zero * child_share(tree, node, hot);
        const double cold_zero = incoming_zero * child_share(tree, node, cold);
        if (hot_zero != 0.0 || incoming_one != 0.0) visit(hot, path, length, hot_zero, incoming_one, node.feature);
        if (cold_zero != 0.0) visit(cold, path, length, cold_zero, 0.0, node.feature);
    }
};

int depth_of(const Tree& tree) {
    int deepest = 0;
    std::vector<std::pair<int, int>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        const TreeNode& n = tree.nodes[static_cast<std::size_t>(index)];
        deepest = std::max(deepest, depth);
        if (!n.is_leaf) {
            stack.emplace_back(n.left, depth + 1);
            stack.emplace_back(n.right, depth + 1);
        }
    }
    return deepest;
}

// Cover-weighted mean leaf value of the subtree at `index`.
double expected_value(const Tree& tree, int index) {
    const TreeNode& n = tree.nodes[static_cast<std::size_t>(index)];
    if (n.is_leaf) return n.value;
    return child_share(tree, n, n.left) * expected_value(tree, n.left) +
           child_share(tree, n, n.right) * expected_value(tree, n.right);
}

void check_input(const VantrelBase& model, const Matrix& X) {
    if (!model.is_fitted()) throw std::runtime_error("Model not fitted");
    const auto d = static_cast<Eigen::Index>(model.feature_indices.size());
    if (X.cols() != d) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns but the model was fitted on " +
                                    std::to_string(d));
    }
}

}  // namespace

bool node_sends_left(const Tree& tree, const TreeNode& node, double x) {
    if (node.category_split >= 0) {
        return zolbin::category_goes_left(tree.category_splits[static_cast<std::size_t>(node.category_split)], x,
                                          node.missing_left);
    }
    if (std::isnan(x)) return node.missing_left;
    return x <= node.threshold;
}

double child_share(const Tree& tree, const TreeNode& parent, int child) {
    if (!(parent.cover > 0.0)) return 0.5;
    return tree.nodes[static_cast<std::size_t>(child)].cover / parent.cover;
}

void require_covers(const VantrelBase& model, const char* what) {
    for (const VantrelBase::WeakLearner& learner : model.weak_learners) {
        for (const TreeNode& node : learner.tree.nodes) {
            if (node.cover < 0.0) {
                throw std::invalid_argument(std::string(what) +
                                            " needs the training weight through every tree node, which this model "
                                            "does not hold (it was stored before vantrel kept it); fit it again");
            }
        }
    }
}

Matrix tree_contributions(const VantrelBase& model, const Matrix& X, int n_threads) {
    check_input(model, X);
    require_covers(model, "pred_contrib");
    const int k = model.n_outputs();
    const auto d = static_cast<Eigen::Index>(model.feature_indices.size());
    const Eigen::Index width = d + 1;
    int deepest = 0;
    std::vector<double> expected = model.base_scores();
    for (std::size_t t = 0; t < model.weak_learners.size(); ++t) {
        const VantrelBase::WeakLearner& learner = model.weak_learners[t];
        deepest = std::max(deepest, depth_of(learner.tree));
        expected[t % static_cast<std::size_t>(k)] += expected_value(learner.tree, 0) * learner.learning_rate;
    }
    // Each node of a root-to-leaf path holds a copy of the path so far.
    const auto slots = static_cast<std::size_t>((deepest + 2) * (deepest + 3) / 2);
    Matrix out = Matrix::Zero(X.rows(), k * width);
    zolbin::parallel_for_rows(n_threads, X.rows(), kMinParallelRows, [&](std::int64_t begin, std::int64_t end) {
        std::vector<PathElement> paths(slots);
        std::vector<double> phi(static_cast<std::size_t>(k * width));
        for (std::int64_t r = begin; r < end; ++r) {
            std::fill(phi.begin(), phi.end(), 0.0);
            for (std::size_t t = 0; t < model.weak_learners.size(); ++t) {
                const VantrelBase::WeakLearner& learner = model.weak_learners[t];
                double* block = phi.data() + static_cast<std::size_t>(t % static_cast<std::size_t>(k)) *
                                                 static_cast<std::size_t>(width);
                const ShapWalk walk{learner.tree, learner.learning_rate, X, static_cast<Eigen::Index>(r), block};
                walk.visit(0, paths.data(), 0, 1.0, 1.0, -1);
            }
            for (int c = 0; c < k; ++c) {
                phi[static_cast<std::size_t>(c * width + d)] = expected[static_cast<std::size_t>(c)];
            }
            for (Eigen::Index j = 0; j < out.cols(); ++j) out(r, j) = phi[static_cast<std::size_t>(j)];
        }
    });
    return out;
}

}  // namespace vantrel
