// Partial dependence of a boosting model's raw scores on a few columns, by the
// recursion over the trees that integrates every other column out by the
// covers of the two sides of its splits (no pass over the data).
#pragma once

#include <vector>

#include "vantrel/vantrel.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

// Partial dependence of every raw score on the columns `features` at the
// points `grid` (m x features.size(), column j holding values of column
// features[j]): an m x K matrix (K = n_outputs()) whose entry (i, c) is
// output c's base score plus, over its trees, rate times the tree's value
// with the listed columns at grid row i: a split on a listed column sends the
// point its way, a split on another column averages its two sides weighed by
// their covers. For trees grown on the rows of X without weights (direct
// mode) this is the mean over those rows of the prediction with the listed
// columns set to the grid values whenever the rows' columns are independent
// (X a full grid of its columns' values); otherwise the two differ by how
// much the listed columns tell about the others. Grid rows go to up to
// n_threads threads. Throws std::runtime_error "Model not fitted" before a
// fit and std::invalid_argument for a feature outside the model's columns, a
// repeated one, a grid of another column count, and a model whose trees
// hold no covers.
[[nodiscard]] zolbin::Matrix partial_dependence(const VantrelBase& model, const zolbin::Matrix& grid,
                                                const std::vector<int>& features, int n_threads);

}  // namespace vantrel
