// Routing every row through every learner, keeping the leaf reached.
#include "vantrel/leaf_indices.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "vantrel/tree_contributions.h"
#include "zolbin/runtime/parallel.h"

namespace vantrel {

namespace {

// Rows below which the routing stays on the calling thread.
constexpr std::int64_t kMinParallelRows = 1024;

}  // namespace

IntMatrix leaf_indices(const VantrelBase& model, const zolbin::Matrix& X, int n_threads) {
    // Both checks come before the parallel section: the descent indexes X by node->feature without
    // a bounds check of its own.
    if (!model.is_fitted()) throw std::runtime_error("Model not fitted");
    const auto d = static_cast<Eigen::Index>(model.feature_indices.size());
    if (X.cols() != d) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns but the model was fitted on " +
                                    std::to_string(d));
    }
    const auto n_learners = static_cast<Eigen::Index>(model.weak_learners.size());
    IntMatrix out(X.rows(), n_learners);
    // Each thread owns a range of rows and runs it through all learners, so no two threads write
    // the same entry of `out`.
    zolbin::parallel_for_rows(n_threads, X.rows(), kMinParallelRows, [&](std::int64_t begin, std::int64_t end) {
        // Learners form the outer loop because `out` is column-major: a thread fills one learner's
        // column contiguously while staying in one tree.
        for (Eigen::Index t = 0; t < n_learners; ++t) {
            const zolbin::Tree& tree = model.weak_learners[static_cast<std::size_t>(t)].tree;
            for (std::int64_t r = begin; r < end; ++r) {
                // Node 0 is the root, so a tree must have at least one node; a tree that is a
                // single leaf skips the loop.
                const zolbin::TreeNode* node = &tree.nodes[0];
                while (!node->is_leaf) {
                    const bool left = node_sends_left(tree, *node, X(r, node->feature));
                    node = &tree.nodes[static_cast<std::size_t>(left ? node->left : node->right)];
                }
                out(r, t) = node->leaf_id;
            }
        }
    });
    return out;
}

}  // namespace vantrel
