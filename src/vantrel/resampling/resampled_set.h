// The rows the trees of the resampling mode are grown on, with their targets,
// bin codes and raw scores, and how the set follows the training rows.
#pragma once

#include "zolbin/learner/binner.h"
#include "zolbin/learner/categorical_split.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

class VantrelBase;

// Invariants, whenever a tree is grown on the set:
// - X, y and scores have one entry per row; codes are the bin codes of X.
// - While attached, the first n_kept() rows are the training rows `sources`
//   (in that order) and the remaining n_synthetic rows are synthetic.
// - Detached (the training rows moved on under it), no row refers to a
//   training row any more and every row is scored from the ensemble.
class ResampledSet {
public:
    zolbin::Matrix X;
    zolbin::Vector y;  // targets in label space
    zolbin::BinMatrix codes;
    zolbin::Vector scores;  // raw scores of the rows of X
    zolbin::Vector w;       // row weights; empty when the fit is unweighted

    // The weights as the tree growers take them: null when unweighted.
    [[nodiscard]] const zolbin::Vector* weights() const { return w.size() > 0 ? &w : nullptr; }

    [[nodiscard]] bool detached() const { return detached_; }
    [[nodiscard]] Eigen::Index n_kept() const { return detached_ ? 0 : sources_.size(); }
    // The training rows of the first n_kept() rows.
    [[nodiscard]] const zolbin::IntVector& sources() const { return sources_; }

    // Takes new rows: the training rows `sources` followed by n_synthetic
    // synthetic rows. The set becomes attached; codes must be rebuilt.
    void replace(zolbin::Matrix rows, zolbin::IntVector sources, int n_synthetic);

    // Keeps the rows but drops their link to the training rows.
    void detach();

    // Scores of the rows: kept rows copy the training scores, other rows are
    // scored by the model's whole ensemble. Training scores and ensemble give
    // the same sums, so this only restores what a partial update left stale.
    void rescore(const zolbin::Vector& train_scores, const VantrelBase& model);

    // rescore for a model with several raw scores per row: `out` gets one
    // row per row of X, kept rows copying their rows of train_scores.
    void rescore_outputs(const zolbin::Matrix& train_scores, const VantrelBase& model, zolbin::Matrix& out) const;

    // Bin codes of X when they are stale: gathered from the training set's
    // codes when every row is a kept row, else computed by the binner (and
    // the category map for the categorical columns of `categories`) on up to
    // n_threads threads.
    void rebin(const zolbin::BinMatrix& train_codes, const zolbin::Binner& binner,
               const zolbin::CategoricalColumns* categories = nullptr, int n_threads = 1);

    // codes_fit_histogram(codes, n_bins) for the codes as they are, worked
    // out once per set of codes instead of once per tree.
    [[nodiscard]] bool codes_fit(int n_bins, int n_threads);

private:
    zolbin::IntVector sources_;
    int n_synthetic_ = 0;
    bool detached_ = false;
    bool codes_stale_ = true;
    int codes_fit_bins_ = -1;  // n_bins of codes_fit_, -1: not worked out for these codes
    bool codes_fit_ = false;
};

}  // namespace vantrel
