// The recursion over each tree that holds the listed columns at a grid point
// and averages over the others by the covers of their splits.
#include "vantrel/partial_dependence.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/tree_contributions.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

namespace {

// Threshold handed to parallel_for_rows. It can be small because a single grid row already costs a
// recursion through every tree.
constexpr std::int64_t kMinParallelRows = 16;

// Value of the subtree at `index` with column j of `position` (its place in
// the grid row, -1 when not listed) held at point[position[j]].
double held_value(const zolbin::Tree& tree, int index, const std::vector<int>& position, const double* point) {
    const zolbin::TreeNode& n = tree.nodes[static_cast<std::size_t>(index)];
    if (n.is_leaf) return n.value;
    const int p = position[static_cast<std::size_t>(n.feature)];
    // A listed column decides the side by itself, so one child is followed and no share is
    // applied.
    if (p >= 0) return held_value(tree, node_sends_left(tree, n, point[p]) ? n.left : n.right, position, point);
    // Any other column is averaged out: shares 0.75 and 0.25 with child values 2 and 6 give 1.5 +
    // 1.5 = 3. Shares multiply along a path, and one point can reach many leaves.
    return child_share(tree, n, n.left) * held_value(tree, n.left, position, point) +
           child_share(tree, n, n.right) * held_value(tree, n.right, position, point);
}

}  // namespace

zolbin::Matrix partial_dependence(const VantrelBase& model, const zolbin::Matrix& grid,
                                  const std::vector<int>& features, int n_threads) {
    if (!model.is_fitted()) throw std::runtime_error("Model not fitted");
    const auto d = static_cast<int>(model.feature_indices.size());
    if (grid.cols() != static_cast<Eigen::Index>(features.size())) {
        throw std::invalid_argument("the grid has " + std::to_string(grid.cols()) + " columns but " +
                                    std::to_string(features.size()) + " features are listed");
    }
    // Inverse of features: {4, 1} with d = 5 gives position[4] = 0, position[1] = 1 and -1
    // elsewhere, which held_value reads as not listed.
    std::vector<int> position(static_cast<std::size_t>(d), -1);
    for (std::size_t j = 0; j < features.size(); ++j) {
        const int f = features[j];
        // The range has to be checked before f indexes position.
        if (f < 0 || f >= d) {
            throw std::invalid_argument("feature " + std::to_string(f) + " is not a column of the model (0 to " +
                                        std::to_string(d - 1) + ")");
        }
        // A place that is already filled means a repeat; without this check the later grid column
        // would replace the earlier one unnoticed.
        if (position[static_cast<std::size_t>(f)] >= 0) {
            throw std::invalid_argument("feature " + std::to_string(f) + " is listed twice");
        }
        position[static_cast<std::size_t>(f)] = static_cast<int>(j);
    }
    require_covers(model, "the recursion method of partial dependence");
    const int k = model.n_outputs();
    const std::vector<double> base = model.base_scores();
    zolbin::Matrix out(grid.rows(), k);
    zolbin::parallel_for_rows(n_threads, grid.rows(), kMinParallelRows, [&](std::int64_t begin, std::int64_t end) {
        // Both buffers belong to one row range, so ranges running at the same time write nothing
        // in common but their own rows of out.
        std::vector<double> point(features.size());
        std::vector<double> sums(static_cast<std::size_t>(k));
        for (std::int64_t i = begin; i < end; ++i) {
            for (std::size_t j = 0; j < point.size(); ++j) point[j] = grid(i, static_cast<Eigen::Index>(j));
            // Restarts from the base scores, or the previous row's sums would carry over.
            sums = base;
            for (std::size_t t = 0; t < model.weak_learners.size(); ++t) {
                const VantrelBase::WeakLearner& learner = model.weak_learners[t];
                // Tree t belongs to output t % k: with k = 3, tree 7 adds to output 1.
                sums[t % static_cast<std::size_t>(k)] +=
                    held_value(learner.tree, 0, position, point.data()) * learner.learning_rate;
            }
            for (int c = 0; c < k; ++c) out(i, c) = sums[static_cast<std::size_t>(c)];
        }
    });
    return out;
}

}  // namespace vantrel
