// Growth of one histogram regression tree, breadth-first on 8-bit bin codes,
// from a few tree parameters and each column's candidate thresholds. Both the
// boosting engine's weak learners and the geometry model's partitioner grow
// through it. Its pieces: the node searches (node_search.h), the histograms
// of the tree (histogram_store.h), the plan of a level (level_plan.h), the
// jobs that search a level on the worker threads (level_jobs.h) and the leaf
// values (leaf_values.h). With fixed-point histograms the levels run through
// fixed_point_level.h instead of the histogram store and the level jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/categorical_split.h"
#include "zolbin/config.h"
#include "zolbin/learner/fixed_point.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/split_gain.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

struct GrowerParams {
    std::int64_t max_leaves = 2;  // leaf budget
    int min_samples_leaf = 1;     // fewest rows a leaf may hold
    int max_depth = 0;
    int n_bins = 2;  // highest bin code of the continuous columns
    SplitStrategy split_strategy = SplitStrategy::best;
    int random_state = 0;  // seeds the random threshold draws
    int n_threads = 1;     // threads of the histogram builds; the tree is the same for any count
    // Work out the larger child's histograms from its parent's and its
    // sibling's where that gives the same tree (unweighted rows); off fills
    // every node's histograms from its rows. The tree is the same either way.
    bool derive_histograms = true;
    // The caller found codes_fit_histogram(Xb, n_bins) true for the Xb of the
    // build (as for a series of trees on one matrix), so the build need not
    // check its codes again. False: the build checks them.
    bool codes_fit = false;
    // Sum the histograms in 64-bit fixed point (fixed_point.h) instead of
    // doubles: the targets (times the weights) and the weights are quantised
    // once per tree, sums are exact in any order, so the larger of two
    // siblings always takes its parent's minus the smaller's histograms and a
    // node's rows are filled in blocks on several threads. Leaf values come
    // from the same exact sums.
    bool fixed_point_histograms = false;
    // Rows per block of a fixed-point fill; 0 picks them from the level's
    // rows and the threads. The tree is the same for any value.
    std::size_t fixed_point_block_rows = 0;
    // L2 penalty on the leaf values, added to the weight of every side in the
    // gains (split_gain.h) and of every leaf in its value, S / (W + lambda).
    double reg_lambda = 0.0;
    // Least weight (hessian sum, with hessian weights) each side of a split
    // must keep; 0 asks for none.
    double min_child_weight = 0.0;
    // A node splits only when its chosen split's gain exceeds this; 0 asks
    // for nothing (a split of gain 0 may then be made).
    double min_split_gain = 0.0;
    // The weights are hessians (times any row weights) and the targets
    // gradient over hessian: gains come from the weighted target sums alone
    // (G^2/(H + lambda) terms), whose sums of squares would be huge for tiny
    // hessians.
    bool hessian_weights = false;

    // The rule the split searches score candidates by.
    [[nodiscard]] GainRule gain_rule() const { return GainRule{reg_lambda, min_child_weight, hessian_weights}; }
};

// Buffers a series of tree builds on one thread can share: the row partition
// and the histograms, which a build would otherwise allocate and clear anew
// (for large trainings sets a noticeable share of a build).
struct GrowerScratch {
    RowPartition partition;
    std::vector<HistogramSlot> hist;
    std::vector<HistogramSlot> level_hist;
    std::vector<HistogramSlot> parent_hist;  // the previous level's histograms
    FixedPointTargets fixed_targets;         // the quantised targets of fixed-point builds
};

// Throws std::invalid_argument unless y has one entry per row of X, every
// listed feature is a column of X, and (when there are continuous features)
// Xb has X's rows and a column per continuous feature.
void check_grower_inputs(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                         const std::vector<int>& binary_features, const Vector& y);

// Grows `tree` on the n x d matrix X and targets y (length n), replacing its
// contents. Column i of Xb holds the bin codes (each <= params.n_bins) of
// continuous_features[i], whose candidate thresholds are edges[i];
// binary_features are split at 0 (<= 0 goes left). Columns in neither list are
// never tested. Rows coded missing_bin(n_bins) are missing values (NaN in X):
// each split sends them the side the split search chose. With `weights` (one
// per row, or null for 1 each) split gains and leaf values (the weighted mean
// of y; 0 for a leaf of weight 0) are weighted; leaf sizes stay row counts.
// params.reg_lambda, min_child_weight and min_split_gain regularise the
// gains, the leaf values and the splits made as GrowerParams describes.
// With `categorical` (null: none), its features are split by category sets
// (categorical_split.h) read from their code columns of Xb; a categorical
// split replaces the continuous or binary one only when its gain is strictly
// higher, and its random draws use a stream of their own, so the build of a
// tree without categorical columns is unchanged. `scratch` (null: buffers of
// the call's own) lends its buffers; the tree does not depend on it.
// Returns the leaf id of every row. A build stopped by an exception or a
// cancellation leaves `tree` unfitted.
// Cost: one pass over a node's rows and codes per node; with derived
// histograms (GrowerParams) the larger child of a split needs a pass over its
// totals and the few features that may win instead, and with fixed-point
// histograms no pass at all.
// Throws std::invalid_argument, with fixed-point histograms, when a target or
// weight is not finite.
// Throws std::invalid_argument when the shapes of Xb, y, weights, edges or the
// feature lists do not fit X.
IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights = nullptr,
                    const CategoricalColumns* categorical = nullptr, GrowerScratch* scratch = nullptr);

}  // namespace zolbin
