// The leaf every tree of a boosting model sends each row to: the learners'
// leaf ids side by side, as LightGBM's pred_leaf and scikit-learn's apply give
// them.
#pragma once

#include <Eigen/Core>

#include "vantrel/vantrel.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

using IntMatrix = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>;

// Leaf id (Tree::apply's numbering) of every row of X (n x d) in every
// learner: n x (n_rounds_fitted() x n_outputs()), learners in their stored
// order (round major, classes in order within a round). Rows go to up to
// n_threads threads. Throws std::runtime_error "Model not fitted" before a
// fit and std::invalid_argument for a column-count mismatch.
[[nodiscard]] IntMatrix leaf_indices(const VantrelBase& model, const zolbin::Matrix& X, int n_threads);

}  // namespace vantrel
