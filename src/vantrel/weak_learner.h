// How every boosting round grows its tree: the thresholds and tree parameters
// a fit derives once from its binner and configuration, and the growth of one
// round's learner together with the update of the scores it was grown on.
#pragma once

#include <memory>
#include <vector>

#include "vantrel/config.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/binner.h"
#include "zolbin/learner/tree_grower.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

// Split thresholds every weak-learner tree starts from, one Vector per column:
// the binner's edges, except that a column with two distinct values a < b gets
// (a, (a+b)/2, b) so that the tree has one candidate split between them.
// Constant columns keep (a, a) and stay unsplittable.
[[nodiscard]] std::vector<zolbin::Vector> tree_seed_edges(const zolbin::Binner& binner);

// Everything a fit's rounds share: columns, thresholds, tree parameters, rate.
struct RoundSetup {
    std::vector<int> features;          // every column, in order
    std::vector<zolbin::Vector> edges;  // tree_seed_edges of the fit's binner
    zolbin::GrowerParams params;        // random_state is the fit's; each round offsets it
    zolbin::CategoricalColumns categorical;  // split by category sets; their edges are empty
    double learning_rate = 0.0;
    double subsample = 1.0;  // share of the rows each round grows on (round_rows)
    bool second_order = false;  // the rounds hand their loss's hessians to add_weak_learner
    // Buffers the rounds of one fit lend to their tree builds.
    std::shared_ptr<zolbin::GrowerScratch> scratch = std::make_shared<zolbin::GrowerScratch>();
};

// The setup of a fit with configuration `config` and a fitted binner; trees
// build their histograms on up to n_threads threads. The columns of
// `categorical` (null: none) get no thresholds and are split by category sets.
// The interaction sets of the trees are config.interaction_cst with, when
// some set is given, one more set of the columns no set names.
[[nodiscard]] RoundSetup round_setup(const VantrelConfig& config, const zolbin::Binner& binner, int n_threads = 1,
                                     const zolbin::CategoricalColumns* categorical = nullptr);

// What a round's tree fits beyond the targets g, for the regression losses.
struct LeafTargets {
    // Hessian per row (> 0): the tree fits the Newton targets g / h with row
    // weights w * h, so each leaf holds sum(w g) / sum(w h).
    const zolbin::Vector* hessians = nullptr;
    // With `y` (one target per row) and leaf_quantile in (0, 1): after growth
    // each leaf's value becomes the weighted leaf_quantile of its rows'
    // residuals y - F (F before the round), as for absolute error and quantiles.
    const zolbin::Vector* y = nullptr;
    double leaf_quantile = -1.0;
};

// The interaction sets a fit's trees obey for `cst` over d columns: each set
// ascending without repeats, then the columns no set names as one more set
// (when there are any). Empty when cst is: no constraint.
[[nodiscard]] std::vector<std::vector<int>> interaction_sets(const IntLists& cst, int d);

// The rows (of n) round `round` of the fit of `setup` grows its trees on:
// sample_round_rows with the fit's seed; empty for every row. A round of
// several classes draws once for all its trees.
[[nodiscard]] std::vector<int> round_rows(const RoundSetup& setup, int round, Eigen::Index n);

// Grows round `round`'s tree on rows X (bin codes Xb) for the targets g and
// row weights (null: 1 each), appends it to `learners`, and adds
// learning_rate x its leaf value to every score in F (one per row of X). The
// growth routes rows exactly as prediction does, so F gains exactly what
// predicting the new learner would add. `leaf_ids` (null: not wanted)
// receives the leaf id of every row of X. `codes_fit` says the caller found
// codes_fit_histogram(Xb, ...) true, as setup.params.codes_fit does for the
// codes of the training rows. `leaf_targets` (null: none) as LeafTargets
// says: with hessians the tree takes a Newton step, fitting the targets g/h
// with weights (row weight) x h, whose weighted sums are the gradient and
// hessian sums G and H, and scoring its gains by them
// (GrowerParams::hessian_weights); its leaf values are G/(H + reg_lambda),
// and its covers stay the training weight of each node's rows (their count
// without weights), as for every other tree. `rows` (null: every row) are
// the rows of X the tree grows on (round_rows); every row of F still gains
// the tree's value.
void add_weak_learner(const RoundSetup& setup, int round, const zolbin::Matrix& X, const zolbin::BinMatrix& Xb,
                      const zolbin::Vector& g, std::vector<VantrelBase::WeakLearner>& learners, zolbin::Vector& F,
                      const zolbin::Vector* weights = nullptr, zolbin::IntVector* leaf_ids = nullptr,
                      bool codes_fit = false, const LeafTargets* leaf_targets = nullptr,
                      const std::vector<int>* rows = nullptr);

// Grows round `round`'s tree for the loss of `model` on rows X (codes Xb)
// with targets y and scores F, as add_weak_learner does with what
// model.round_fit(y, F, weights) asks for, on the round's rows (round_rows).
// A round whose gradients or hessians are not all finite learns nothing (see
// neutralise_non_finite).
void add_loss_round(const VantrelBase& model, const RoundSetup& setup, int round, const zolbin::Matrix& X,
                    const zolbin::BinMatrix& Xb, const zolbin::Vector& y,
                    std::vector<VantrelBase::WeakLearner>& learners, zolbin::Vector& F,
                    const zolbin::Vector* weights = nullptr, zolbin::IntVector* leaf_ids = nullptr,
                    bool codes_fit = false);

// A round whose gradient holds NaN or infinity learns nothing: every entry of g
// is zeroed, so the tree still exists but predicts 0. Large g is checked in row
// blocks on up to n_threads threads.
void neutralise_non_finite(zolbin::Vector& g, int n_threads = 1);

}  // namespace vantrel
