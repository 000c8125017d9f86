// The resampling mode of the boosting loop: trees are grown on a resampled set
// that is rebuilt from the residuals every refit_interval rounds, guarded by
// the noise estimate; in block mode each refit also moves to the next block.
// The geometry model sees the training rows with their missing cells filled
// in (missing_values.h); the trees see the kept rows as they are, with their
// weights, and synthetic rows weighing the mean weight of the kept rows,
// labelled by the weighted mean of their nearest kept rows that are complete
// and of positive weight. With categorical columns the geometry model sees
// the numeric columns only and synthetic rows draw their categories from the
// partition they fall in (categorical_columns.h says why).
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>
#include <utility>

#include "vantrel/block_cursor.h"
#include "vantrel/categorical_columns.h"
#include "vantrel/missing_values.h"
#include "vantrel/resample.h"
#include "vantrel/resampled_set.h"
#include "vantrel/round_scores.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"
#include "zolbin/parallel.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

// Fewer training rows than this gain a tree's values on the calling thread.
constexpr std::int64_t kParallelRows = zolbin::cutoffs::kScoreRows;

class ResampledFit {
public:
    ResampledFit(VantrelBase& model, BlockCursor& rows, const RoundSetup& setup)
        : model_(model), config_(model.config), rows_(rows), setup_(setup) {}

    // With `resume` the rounds go on from the model's: the training scores
    // are the ensemble's, and the first resampling step is fitted afresh to
    // their residuals at the first new round, from which the refits count.
    void run(bool resume) {
        const int first = resume ? model_.n_rounds_fitted() : 0;
        if (resume) {
            follow_ensemble();
        } else {
            start();
        }
        RoundScores scores(model_, 1, {model_.base_score}, resume);
        bool stop = scores.begin(train_scores_, rows_.y(), rows_.weights());
        if (resume && !stop && first < config_.n_rounds) restart(first);
        for (int r = first; r < config_.n_rounds && !stop;) {
            grow(r);
            ++r;
            if (model_.round_hook) model_.round_hook(r, config_.n_rounds);
            stop = scores.record(train_scores_, rows_.y(), rows_.weights());
            if (r >= config_.n_rounds || stop) break;
            if (config_.refit_interval > 0 && (r - first) % config_.refit_interval == 0) refit(r);
        }
        geometry_.reset();
        model_.noise_neighbours.clear();
    }

private:
    // The first resampling: labels are the targets, every score the base score.
    void start() {
        prepare_rows();
        VantrelBase::ResampleResult res =
            model_.do_resample(geometry_rows(), rows_.y(), 0, geometry_, label_sources(), rows_.weights());
        record_noise(res.noise_modulation);
        take(res, 0, rows_.y());
        set_.y = std::move(res.y);
        model_.base_score = model_.initial_score(set_.y, set_.weights());
        set_.scores = Vector::Constant(set_.X.rows(), model_.base_score);
        train_scores_ = Vector::Constant(rows_.X().rows(), model_.base_score);
        update_expansion_flag();
    }

    // The training rows of a continued fit, scored by the ensemble held.
    void follow_ensemble() {
        prepare_rows();
        train_scores_ = model_.predict_from_trees(rows_.X(), -1);
        update_expansion_flag();
    }

    // The first resampling of a continued fit, as a refit that always takes
    // its result: there is no earlier set to keep.
    void restart(int round) {
        const Vector g_train = model_.negative_gradient(rows_.y(), train_scores_);
        VantrelBase::ResampleResult res =
            model_.do_resample(geometry_rows(), g_train, round, geometry_, label_sources(), rows_.weights());
        record_noise(res.noise_modulation);
        adopt(res, round, g_train);
    }

    // One round: a tree on the resampled set, then the training scores follow.
    void grow(int round) {
        Vector g = model_.negative_gradient(set_.y, set_.scores);
        neutralise_non_finite(g, model_.thread_count());
        set_.rebin(model_.binned_train, model_.binner, &model_.categories, model_.thread_count());
        add_weak_learner(setup_, round, set_.X, set_.codes, g, model_.weak_learners, set_.scores, set_.weights(),
                         &leaf_ids_);
        model_.ensemble_changed();
        const VantrelBase::WeakLearner& learner = model_.weak_learners.back();
        add_to_train_scores(learner.tree, learner.learning_rate);
    }

    // Adds rate x the new tree's leaf value to every training score. Kept
    // rows take the leaf their copy reached while the tree grew (growth
    // routes rows as prediction does); only the other rows are routed, from
    // a compact copy. Each score gains rate x value, as from a prediction.
    void add_to_train_scores(const zolbin::Tree& tree, double rate) {
        if (set_.n_kept() == 0) {
            tree.predict_into(rows_.X(), scratch_, model_.thread_count());
            train_scores_ += rate * scratch_;
            return;
        }
        if (others_stale_) find_other_rows();
        const std::vector<double> values = tree.leaf_values();
        scratch_.resize(rows_.X().rows());
        if (!other_rows_.empty()) {
            tree.predict_into(other_X_, other_out_, model_.thread_count());
            for (std::size_t j = 0; j < other_rows_.size(); ++j) {
                scratch_[other_rows_[j]] = other_out_[static_cast<Eigen::Index>(j)];
            }
        }
        // Each kept row writes its leaf's value to its training row, reading the
        // set in order; looking up each training row's leaf instead waited for a
        // cache miss per row.
        const zolbin::IntVector& sources = set_.sources();
        for (Eigen::Index i = 0; i < set_.n_kept(); ++i) {
            scratch_[sources[i]] = values[static_cast<std::size_t>(leaf_ids_[i])];
        }
        const auto add_rows = [&](std::int64_t begin, std::int64_t end) {
            for (Eigen::Index r = begin; r < end; ++r) train_scores_[r] += rate * scratch_[r];
        };
        zolbin::parallel_for_rows(model_.thread_count(), train_scores_.size(), kParallelRows, add_rows);
    }

    // The training rows no row of the set holds, with a copy of their cells.
    void find_other_rows() {
        std::vector<std::uint8_t> held(static_cast<std::size_t>(rows_.X().rows()), 0);
        const zolbin::IntVector& sources = set_.sources();
        for (Eigen::Index i = 0; i < set_.n_kept(); ++i) held[static_cast<std::size_t>(sources[i])] = 1;
        other_rows_.clear();
        for (std::size_t r = 0; r < held.size(); ++r) {
            if (held[r] == 0) other_rows_.push_back(static_cast<int>(r));
        }
        other_X_ = rows_.X()(other_rows_, Eigen::all);
        others_stale_ = false;
    }

    // Rebuilds the resampled set from the residuals of the training rows,
    // unless the noise guard skips or rejects the new set.
    void refit(int round) {
        // The copy of the other rows is rebuilt for the next set; it need not
        // live through the resampling, where memory peaks.
        other_X_ = Matrix();
        others_stale_ = true;
        const bool moved = rows_.plan().active;
        if (moved) next_block();
        const Vector g_train = model_.negative_gradient(rows_.y(), train_scores_);

        if (!moved && below_noise_floor()) {
            set_.rescore(train_scores_, model_);
            return;
        }
        VantrelBase::ResampleResult res =
            model_.do_resample(geometry_rows(), g_train, round, geometry_, label_sources(), rows_.weights());
        record_noise(res.noise_modulation);
        if (!res.X.allFinite() || !res.y.allFinite() || below_noise_floor()) {
            // The kept rows of a block left behind no longer name training rows.
            if (moved) set_.detach();
            set_.rescore(train_scores_, model_);
            return;
        }
        adopt(res, round, g_train);
    }

    // Makes the result of a resampling on the gradients g_train the new set,
    // its targets turned back into label space.
    void adopt(VantrelBase::ResampleResult& res, int round, const Vector& g_train) {
        take(res, round, g_train);
        set_.rescore(train_scores_, model_);
        set_.y = model_.targets_from_gradients(res.y, set_.scores);
    }

    void next_block() {
        rows_.advance();
        prepare_rows();
        model_.binned_train = model_.binner.transform(rows_.X(), model_.thread_count());
        code_categories(model_.categories, rows_.X(), model_.binned_train);
        geometry_.reset();
        train_scores_ = model_.predict_from_trees(rows_.X(), -1);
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

    // The geometry's copy of new training rows (their numeric columns, when
    // some are categorical) and the rows labels may come from.
    void prepare_rows() {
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
    }

    // Makes a resampling result the new set: kept rows get back their own
    // cells (the geometry saw filled-in copies) and their weights; synthetic
    // rows weigh the mean weight of the kept rows and miss the columns that
    // every training row misses.
    void take(VantrelBase::ResampleResult& res, int round, const Vector& labels) {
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
        set_.replace(std::move(res.X), std::move(res.indices), res.n_synthetic);
        set_.w = std::move(w);
        others_stale_ = true;
    }

    // Puts the categorical columns back into a result over the numeric
    // columns: kept rows take their own rows, synthetic rows keep their
    // numeric cells, draw categories from the partition they fall in, and are
    // labelled from the kept rows of the same categories (`labels`: what the
    // resampling labelled with, one per training row).
    void widen(VantrelBase::ResampleResult& res, int round, const Vector& labels) {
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
    void relabel(VantrelBase::ResampleResult& res, const Matrix& full, const Matrix& synthetic,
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

    void record_noise(double noise) {
        noise_ = noise;
        model_.last_noise_modulation_ = noise;
    }

    VantrelBase& model_;
    const VantrelConfig& config_;
    BlockCursor& rows_;
    const RoundSetup& setup_;
    std::shared_ptr<zolbin::Zolbin> geometry_;  // emptied whenever the training rows change
    ResampledSet set_;
    Vector train_scores_;  // raw scores of the current training rows
    Vector scratch_;       // one tree's output on the training rows
    zolbin::IntVector leaf_ids_;  // the new tree's leaf of every row of the set
    std::vector<int> other_rows_;  // training rows no row of the set holds
    Matrix other_X_;               // their cells
    Vector other_out_;             // the new tree's value of each
    bool others_stale_ = true;
    Matrix filled_;        // training rows with missing cells filled in; empty when none is missing
    std::vector<int> numeric_;  // the columns the geometry sees when some are categorical, else empty
    CategorySampler sampler_;
    std::vector<int> unobserved_;  // columns no training row observes
    std::vector<bool> label_sources_;  // see label_sources(); empty when every row qualifies
    double noise_ = 1.0;   // noise modulation of the last resampling
    bool expansion_active_ = false;
};

}  // namespace

void VantrelBase::boost_resampled(BlockCursor& rows, const RoundSetup& setup, bool resume) {
    ResampledFit(*this, rows, setup).run(resume);
}

}  // namespace vantrel
