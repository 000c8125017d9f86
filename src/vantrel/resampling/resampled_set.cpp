/*
 * Keeps the rows that trees grow on in step with the training rows: kept rows come first and copy
 * their scores by index, while the rest are scored by the model's trees. Replacing the rows only
 * marks the codes stale, so rebin has to run before codes or codes_fit are used again.
 */
#include "vantrel/resampling/resampled_set.h"

#include <utility>

#include "vantrel/categorical_columns.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/split_search.h"

namespace vantrel {

// Leaves y, w and scores untouched, so the caller must bring them into line with the new rows.
void ResampledSet::replace(zolbin::Matrix rows, zolbin::IntVector sources, int n_synthetic) {
    X = std::move(rows);
    sources_ = std::move(sources);
    n_synthetic_ = n_synthetic;
    detached_ = false;
    codes_stale_ = true;
}

void ResampledSet::detach() {
    detached_ = true;
    sources_.resize(0);
    // Counting every row as synthetic sends later rescoring to the ensemble and a pending rebin to
    // the binner, neither of which needs the emptied sources_.
    n_synthetic_ = static_cast<int>(X.rows());
}

void ResampledSet::rescore(const zolbin::Vector& train_scores, const VantrelBase& model) {
    const Eigen::Index m = n_kept();
    scores.resize(n_synthetic_ != 0 ? X.rows() : m);
    for (Eigen::Index i = 0; i < m; ++i) scores[i] = train_scores[sources_[i]];
    if (n_synthetic_ != 0) {
        // With 5 rows and 3 kept, m is 3 and the last 2 rows are predicted.
        const zolbin::Matrix others = X.bottomRows(X.rows() - m);
        scores.tail(others.rows()) = model.predict_from_trees(others, -1);
    }
}

void ResampledSet::rescore_outputs(const zolbin::Matrix& train_scores, const VantrelBase& model,
                                   zolbin::Matrix& out) const {
    const Eigen::Index m = n_kept();
    out.resize(n_synthetic_ != 0 ? X.rows() : m, train_scores.cols());
    for (Eigen::Index i = 0; i < m; ++i) out.row(i) = train_scores.row(sources_[i]);
    if (n_synthetic_ != 0) out.bottomRows(X.rows() - m) = model.outputs_from_trees(X.bottomRows(X.rows() - m), -1);
}

void ResampledSet::rebin(const zolbin::BinMatrix& train_codes, const zolbin::Binner& binner,
                         const zolbin::CategoricalColumns* categories, int n_threads) {
    if (!codes_stale_) return;
    if (n_synthetic_ == 0) {
        codes.resize(sources_.size(), train_codes.cols());
        for (Eigen::Index i = 0; i < sources_.size(); ++i) codes.row(i) = train_codes.row(sources_[i]);
    } else {
        codes = binner.transform(X, n_threads);
        if (categories != nullptr) code_categories(*categories, X, codes);
    }
    codes_stale_ = false;
    // Forgets the cached fit answer, which described the previous codes.
    codes_fit_bins_ = -1;
}

bool ResampledSet::codes_fit(int n_bins, int n_threads) {
    if (codes_fit_bins_ != n_bins) {
        codes_fit_ = zolbin::codes_fit_histogram(codes, n_bins, n_threads);
        codes_fit_bins_ = n_bins;
    }
    return codes_fit_;
}

}  // namespace vantrel
