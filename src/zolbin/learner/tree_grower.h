// Growth of one histogram regression tree on 8-bit bin codes, breadth-first
// or best-first, from a few tree parameters and each column's candidate
// thresholds. Both the boosting engine's weak learners and the geometry
// model's partitioner grow through it. Its pieces: the node searches
// (node_search.h), the histograms of the tree (histogram_store.h), the plan of
// a level (level_plan.h), the jobs that search a level on the worker threads
// (level_jobs.h), the leaves waiting to split in best-first order
// (split_frontier.h) and the leaf values (leaf_values.h). With fixed-point
// histograms the levels run through fixed_point_level.h instead of the
// histogram store and the level jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/categorical_split.h"
#include "zolbin/config.h"
#include "zolbin/learner/fixed_point.h"
#include "zolbin/learner/monotone_bounds.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/split_gain.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

// The order in which a tree's nodes split.
enum class GrowthOrder {
    // Level by level, each level's nodes in the order of the queue, until the
    // leaf budget is reached: the budget stops the last nodes of a level.
    breadth_first,
    // The leaf whose split has the largest gain splits next (on equal gains
    // the one made first), until the leaf budget is reached or no leaf can
    // split. Every node's split is searched once, when the node is made.
    best_first,
};

struct GrowerParams {
    std::int64_t max_leaves = 2;  // leaf budget
    GrowthOrder growth = GrowthOrder::breadth_first;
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
    // Histogram memory the leaves waiting to split in a best-first tree may
    // keep for their children to derive from; beyond it the leaves that
    // would split last keep none, and their children fill theirs from their
    // rows. The tree is the same for any value.
    std::size_t waiting_histogram_bytes = std::size_t{64} << 20;
    // Share of its features each node's search draws (node_features.h):
    // max(1, ceil(max_features x count)) of the columns its interaction
    // sets leave it, seeded per node. 1 (or more) searches them all.
    double max_features = 1.0;
    // Sets of columns of X that may share a path from the root: a node may
    // split only on columns of the sets that hold every column its ancestors
    // split on. A column in no set is never split on. Empty: no constraint.
    std::vector<std::vector<int>> interaction_sets;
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
    // Direction of every continuous column of X (monotone_bounds.h): 1, the
    // tree's value may only rise with the column, -1 only fall, 0 free; empty
    // (or all 0) for no constraint, which leaves the tree's arithmetic as it
    // is without this rule. Each split keeps its children's values in that
    // order, each node's range is cut at the midpoint of its parent's two
    // children's values, and every leaf's value is clamped to its range, so
    // the tree's prediction is monotone in every constrained column.
    std::vector<int> monotone;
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
// `rows` (null: every row) lists, strictly ascending, the rows the tree is
// grown on: its splits and leaf values see only them, and the other rows
// are routed through the grown tree as prediction routes them. A node's
// search uses only the columns params.max_features and
// params.interaction_sets leave it (node_features.h).
// Under params.monotone, `leaf_ranges` (null: not wanted) receives the range
// of every leaf by leaf id, for callers that set the leaves' values anew;
// without constraints it is emptied.
// Returns the leaf id of every row. A build stopped by an exception or a
// cancellation leaves `tree` unfitted.
// Cost: one pass over a node's rows and codes per node; with derived
// histograms (GrowerParams) the larger child of a split needs a pass over its
// totals and the few features that may win instead, and with fixed-point
// histograms no pass at all.
// Throws std::invalid_argument, with fixed-point histograms, when a target or
// weight is not finite.
// Throws std::invalid_argument when the shapes of Xb, y, weights, edges or the
// feature lists do not fit X, when `rows` is empty, not strictly ascending or
// holds a row outside X, when an interaction set holds a column outside X, or
// when params.monotone is neither empty nor one direction in {-1, 0, 1} per
// column of X, or constrains a binary or categorical column.
IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights = nullptr,
                    const CategoricalColumns* categorical = nullptr, GrowerScratch* scratch = nullptr,
                    const std::vector<int>* rows = nullptr, std::vector<ValueRange>* leaf_ranges = nullptr);

}  // namespace zolbin
