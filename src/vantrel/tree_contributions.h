// Contributions of the columns to a boosting model's raw scores, read off its
// trees: each row's exact path-dependent Shapley values per column (TreeSHAP),
// weighing the two sides of every split by the covers the fit recorded.
#pragma once

#include <vector>

#include "vantrel/vantrel.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

// Whether node `node` of `tree` sends the value x left, by the rules
// prediction routes with: x <= threshold goes left, NaN goes the node's
// missing-value side, a categorical node sends its left set left (and NaN or
// an unseen code to the missing-value side).
[[nodiscard]] bool node_sends_left(const zolbin::Tree& tree, const zolbin::TreeNode& node, double x);

// Share of `parent`'s cover that reaches `child`; a parent of cover 0 (all its
// rows weighed 0) gives each side half.
[[nodiscard]] double child_share(const zolbin::Tree& tree, const zolbin::TreeNode& parent, int child);

// Throws std::invalid_argument naming `what` when a learner's tree holds no
// covers (a model stored before they were kept): such a model cannot be
// explained by covers until it is fitted again.
void require_covers(const VantrelBase& model, const char* what);

// Contributions of the columns of X (n x d) to each raw score: an n x K(d+1)
// matrix (K = n_outputs()) whose columns c(d+1) .. c(d+1)+d-1 hold output c's
// Shapley value of every column and column c(d+1)+d its expected value (the
// base score plus every tree's cover-weighted mean leaf value times its
// rate). A row's block sums to its raw score up to rounding. The values are
// those of the path-dependent conditional expectation: a column outside the
// coalition is integrated out at each split on it by the covers of the two
// sides. Rows go to up to n_threads threads; each row's values are summed
// tree by tree in round order, so they do not depend on n_threads.
// Throws std::runtime_error "Model not fitted" before a fit,
// std::invalid_argument for a column-count mismatch, and
// std::invalid_argument when a tree holds no covers (a model stored before
// they were kept). Cost: rows x trees x leaves x depth^2.
[[nodiscard]] zolbin::Matrix tree_contributions(const VantrelBase& model, const zolbin::Matrix& X, int n_threads);

}  // namespace vantrel
