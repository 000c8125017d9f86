// The rounds of the resampling mode for every loss (resampled_driver.h).
// The geometry model sees the training rows with their missing cells filled
// in (missing_values.h); the trees see the kept rows as they are, with their
// weights, and synthetic rows weighing the mean weight of the kept rows,
// labelled by the weighted mean of their nearest kept rows that are complete
// and of positive weight. With categorical columns the geometry model sees
// the numeric columns only and synthetic rows draw their categories from the
// partition they fall in (categorical_columns.h says why); their `steer`
// labels come from kept rows of the same categories, label columns are not
// relabelled (a fit of several classes with categorical columns trains on the
// rows themselves). Every block's rows and every set are coded with the
// categories.
#include "vantrel/resampling/resampled_driver.h"

#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "vantrel/block_cursor.h"
#include "vantrel/categorical_columns.h"
#include "vantrel/missing_values.h"
#include "vantrel/resampling/resample.h"
#include "vantrel/round_scores.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

using Targets = ResampledLoss::Targets;

class ResampledDriver {
public:
    ResampledDriver(VantrelBase& model, BlockCursor& rows, ResampledLoss& loss)
        : model_(model), config_(model.config), rows_(rows), loss_(loss) {}

    void run(bool resume) {
        const int first = resume ? model_.n_rounds_fitted() : 0;
        if (resume) {
            follow_ensemble();
        } else {
            start();
        }
        const std::vector<double> base = loss_.base_scores();
        RoundScores scores(model_, static_cast<int>(base.size()), base, resume);
        bool stop = scores.begin(loss_.train_raw(), rows_.y(), rows_.weights());
        if (resume && !stop && first < config_.n_rounds) restart(first);
        for (int r = first; r < config_.n_rounds && !stop;) {
            grow(r);
            ++r;
            if (model_.round_hook) model_.round_hook(r, config_.n_rounds);
            stop = scores.record(loss_.train_raw(), rows_.y(), rows_.weights());
            if (r >= config_.n_rounds || stop) break;
            if (config_.refit_interval > 0 && (r - first) % config_.refit_interval == 0) refit(r);
        }
        geometry_.reset();
        model_.noise_neighbours.clear();
    }

private:
    void start() {
        prepare_rows();
        const Targets targets = loss_.first_targets();
        VantrelBase::ResampleResult res = resample(targets, 0);
        take(res, 0, targets.steer);
        loss_.begin(res, set_);
        update_expansion_flag();
    }

    // The training rows of a continued fit, scored by the ensemble held.
    void follow_ensemble() {
        prepare_rows();
        loss_.score_from_ensemble();
        update_expansion_flag();
    }

    // The first resampling of a continued fit, as a refit that always takes
    // its result: there is no earlier set to keep.
    void restart(int round) {
        const Targets targets = loss_.residual_targets();
        VantrelBase::ResampleResult res = resample(targets, round);
        adopt(res, round, targets);
    }

    // One round: trees on the resampled set, then the training scores follow.
    void grow(int round) {
        set_.rebin(model_.binned_train, model_.binner, &model_.categories, model_.thread_count());
        loss_.grow(round, set_);
        model_.ensemble_changed();
        loss_.follow(set_);
    }

    // Rebuilds the resampled set from the residuals of the training rows,
    // unless the noise guard skips or rejects the new set.
    void refit(int round) {
        // What the loss keeps of the old set need not live through the
        // resampling, where memory peaks.
        loss_.set_changing();
        const bool moved = rows_.plan().active;
        if (moved) next_block();
        if (!moved && below_noise_floor()) {
            loss_.rescore(set_);
            return;
        }
        const Targets targets = loss_.residual_targets();
        VantrelBase::ResampleResult res = resample(targets, round);
        const bool finite = targets.label_columns() != nullptr ? res.Y.allFinite() : res.y.allFinite();
        if (!res.X.allFinite() || !finite || below_noise_floor()) {
            // The kept rows of a block left behind no longer name training rows.
            if (moved) set_.detach();
            loss_.rescore(set_);
            return;
        }
        adopt(res, round, targets);
    }

    VantrelBase::ResampleResult resample(const Targets& targets, int round) {
        VantrelBase::ResampleResult res = model_.do_resample(geometry_rows(), targets.steer, round, geometry_,
                                                             label_sources(), rows_.weights(),
                                                             targets.label_columns());
        noise_ = res.noise_modulation;
        model_.last_noise_modulation_ = res.noise_modulation;
        return res;
    }

    // Makes the result of a resampling on residual targets the new set.
    void adopt(VantrelBase::ResampleResult& res, int round, const Targets& targets) {
        take(res, round, targets.steer);
        loss_.rescore(set_);
        loss_.adopt(res, set_);
    }

    void next_block() {
        rows_.advance();
        prepare_rows();
        model_.binned_train = model_.binner.transform(rows_.X(), model_.thread_count());
        code_categories(model_.categories, rows_.X(), model_.binned_train);
        geometry_.reset();
        loss_.score_from_ensemble();
        update_expansion_flag();
        noise_ = 1.0;
    }

    // What the geometry model sees of the training rows.
    [[nodiscard]] const Matrix& geometry_rows() const { return filled_.size() > 0 ? filled_ : rows_.X(); }

    // Training rows synthetic rows may take labels from: rows without a
    // missing cell (in a column some row observes) and of positive weight,
    // when some row is not one.
    [[nodiscard]] const std::vector<bool>* label_sources() const {
        return label_sources_.empty() ? nullptr : &label_sources_;
    }

    void prepare_rows();
    void take(VantrelBase::ResampleResult& res, int round, const Vector& labels);
    void widen(VantrelBase::ResampleResult& res, int round, const Vector& labels);
    void relabel(VantrelBase::ResampleResult& res, const Matrix& full, const Matrix& synthetic,
                 const Vector& labels);

    [[nodiscard]] zolbin::BinMatrix category_bins(const Matrix& rows) const {
        zolbin::BinMatrix bins(rows.rows(), rows.cols());
        code_categories(model_.categories, rows, bins);
        return bins;
    }

    // The guard applies only while synthetic rows may be added. A NaN noise
    // compares false, so it never skips or rejects a refit.
    [[nodiscard]] bool below_noise_floor() const {
        return config_.noise_guard && config_.auto_noise && expansion_active_ && config_.refit_noise_floor > noise_;
    }

    void update_expansion_flag() {
        expansion_active_ = config_.auto_expand && rows_.plan().block_size < config_.min_train_samples;
    }

    VantrelBase& model_;
    const VantrelConfig& config_;
    BlockCursor& rows_;
    ResampledLoss& loss_;
    std::shared_ptr<zolbin::Zolbin> geometry_;  // emptied whenever the training rows change
    ResampledSet set_;
    Matrix filled_;        // training rows with missing cells filled in; empty when none is missing
    std::vector<int> numeric_;  // the columns the geometry sees when some are categorical, else empty
    CategorySampler sampler_;
    std::vector<int> unobserved_;  // columns no training row observes
    std::vector<bool> label_sources_;  // see label_sources(); empty when every row qualifies
    double noise_ = 1.0;   // noise modulation of the last resampling
    bool expansion_active_ = false;
};

// The geometry's copy of new training rows (their numeric columns, when some
// are categorical) and the rows labels may come from.
void ResampledDriver::prepare_rows() {
    const Matrix& X = rows_.X();
    const Vector* w = rows_.weights();
    const bool missing = has_missing(X);
    if (model_.categories.features.empty()) {
        filled_ = missing ? fill_missing_with_medians(X) : Matrix();
    } else {
        numeric_ = numeric_columns(static_cast<int>(X.cols()), model_.categories);
        const Matrix numeric = X(Eigen::all, numeric_);
        filled_ = has_missing(numeric) ? fill_missing_with_medians(numeric) : numeric;
    }
    unobserved_ = missing ? unobserved_columns(X) : std::vector<int>();
    label_sources_ = label_source_rows(X, w, missing, unobserved_);
    loss_.rows_changed();
}

// Makes a resampling result the new set: kept rows get back their own cells
// (the geometry saw filled-in copies) and their weights; synthetic rows weigh
// the mean weight of the kept rows and miss the columns that every training
// row misses.
void ResampledDriver::take(VantrelBase::ResampleResult& res, int round, const Vector& labels) {
    const Eigen::Index n_kept = res.indices.size();
    if (!numeric_.empty()) {
        widen(res, round, labels);
    } else if (filled_.size() > 0) {
        for (Eigen::Index i = 0; i < n_kept; ++i) res.X.row(i) = rows_.X().row(res.indices[i]);
    }
    mark_missing(res.X, n_kept, unobserved_);
    Vector w;
    if (const Vector* train_w = rows_.weights()) {
        w.resize(res.X.rows());
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n_kept; ++i) {
            w[i] = (*train_w)[res.indices[i]];
            sum += w[i];
        }
        const double synthetic = n_kept > 0 ? sum / static_cast<double>(n_kept) : 1.0;
        w.tail(res.X.rows() - n_kept).setConstant(synthetic);
    }
    loss_.set_changing();
    set_.replace(std::move(res.X), std::move(res.indices), res.n_synthetic);
    set_.w = std::move(w);
}

// Puts the categorical columns back into a result over the numeric columns:
// kept rows take their own rows, synthetic rows keep their numeric cells,
// draw categories from the partition they fall in, and are labelled from the
// kept rows of the same categories (`labels`: what the resampling labelled
// with, one per training row).
void ResampledDriver::widen(VantrelBase::ResampleResult& res, int round, const Vector& labels) {
    const Eigen::Index n_kept = res.indices.size();
    const Eigen::Index n_syn = res.X.rows() - n_kept;
    Matrix full(res.X.rows(), rows_.X().cols());
    for (Eigen::Index i = 0; i < n_kept; ++i) full.row(i) = rows_.X().row(res.indices[i]);
    if (n_syn > 0) {
        const Matrix synthetic = res.X.bottomRows(n_syn);
        for (std::size_t j = 0; j < numeric_.size(); ++j) {
            full.col(numeric_[j]).tail(n_syn) = synthetic.col(static_cast<Eigen::Index>(j));
        }
        sampler_.fit(model_.categories, rows_.X(), geometry_->partition_ids);
        Matrix drawn(n_syn, rows_.X().cols());
        sampler_.draw(geometry_->apply(synthetic), seed_sum(round, config_.random_state), drawn);
        for (const int c : model_.categories.features) full.col(c).tail(n_syn) = drawn.col(c);
        relabel(res, full, synthetic, labels);
    }
    res.X = std::move(full);
}

// Synthetic labels from the kept rows that may lend one (the rule of
// do_resample) with the same categories.
void ResampledDriver::relabel(VantrelBase::ResampleResult& res, const Matrix& full, const Matrix& synthetic,
                              const Vector& labels) {
    const Eigen::Index n_kept = res.indices.size();
    const Eigen::Index n_syn = full.rows() - n_kept;
    std::vector<Eigen::Index> sources;
    for (Eigen::Index i = 0; i < n_kept; ++i) {
        const auto row = static_cast<std::size_t>(res.indices[i]);
        if (label_sources_.empty() || label_sources_[row]) sources.push_back(i);
    }
    if (sources.empty()) {
        sources.resize(static_cast<std::size_t>(n_kept));
        std::iota(sources.begin(), sources.end(), Eigen::Index{0});
    }
    const auto k = static_cast<Eigen::Index>(model_.categories.features.size());
    Matrix keys_ref(static_cast<Eigen::Index>(sources.size()), k);
    Matrix Z_ref(keys_ref.rows(), geometry_->X_z.cols());
    Vector y_ref(keys_ref.rows());
    Vector w_ref;
    const Vector* w = rows_.weights();
    if (w != nullptr) w_ref.resize(keys_ref.rows());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto at = static_cast<Eigen::Index>(i);
        const Eigen::Index row = res.indices[sources[i]];
        Z_ref.row(at) = geometry_->X_z.row(row);
        y_ref[at] = labels[row];
        if (w != nullptr) w_ref[at] = (*w)[row];
    }
    const zolbin::BinMatrix bins_ref = category_bins(full.topRows(n_kept));
    const zolbin::BinMatrix bins_syn = category_bins(full.bottomRows(n_syn));
    Matrix keys_syn(n_syn, k);
    for (Eigen::Index j = 0; j < k; ++j) {
        const int c = model_.categories.features[static_cast<std::size_t>(j)];
        for (std::size_t i = 0; i < sources.size(); ++i) {
            keys_ref(static_cast<Eigen::Index>(i), j) = bins_ref(sources[i], c);
        }
        for (Eigen::Index i = 0; i < n_syn; ++i) keys_syn(i, j) = bins_syn(i, c);
    }
    res.y.tail(n_syn) = same_category_labels(geometry_->to_z(synthetic), keys_syn, Z_ref, keys_ref, y_ref,
                                             w != nullptr ? &w_ref : nullptr, model_.knn_distances);
}

}  // namespace

void run_resampled_fit(VantrelBase& model, BlockCursor& rows, ResampledLoss& loss, bool resume) {
    ResampledDriver(model, rows, loss).run(resume);
}

}  // namespace vantrel
