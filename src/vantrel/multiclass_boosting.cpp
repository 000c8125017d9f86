// Boosting with K >= 3 classes: a softmax over K raw scores per row and, every
// round, one tree per class grown on that class's negative gradient (one-hot
// target minus probability). Leaf values are the (weighted) mean gradient, as
// for the binary log-loss: no Hessian, so the binary and multiclass steps
// follow one rule. Learners are stored round-major, class by class.
//
// The resampling mode needs one number per row for its geometry model and row
// selection, a noise estimate, and targets for synthetic rows. Its rule:
// - geometry and selection see the residual of each row's own class,
//   1 - p(true class) (at the start: 1 - the class's share of the rows), large
//   where the model is wrong; class codes are never used as numbers;
// - the noise modulation is the mean of the per-class noise estimates of the
//   one-hot columns (start) or of the per-class gradients (refits);
// - a synthetic row's target per class is the weighted mean of its nearest
//   kept rows' one-hot rows at the start (class shares summing to 1), and at a
//   refit their per-class gradients' mean plus the row's own probabilities,
//   which is how the binary mode maps gradients back to labels; the optional
//   label corrections of the binary mode are not applied;
// - kept rows keep their one-hot targets.
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vantrel/block_cursor.h"
#include "vantrel/missing_values.h"
#include "vantrel/resampled_set.h"
#include "vantrel/round_scores.h"
#include "vantrel/softmax_loss.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

// n x K raw scores equal to the base scores.
Matrix constant_scores(Eigen::Index n, const std::vector<double>& base) {
    Matrix F(n, static_cast<Eigen::Index>(base.size()));
    for (std::size_t k = 0; k < base.size(); ++k) F.col(static_cast<Eigen::Index>(k)).setConstant(base[k]);
    return F;
}

// 1 - p(own class) per row, read off the gradient (one-hot minus probability).
Vector own_class_residual(const Vector& codes, const Matrix& gradient) {
    Vector r(codes.size());
    for (Eigen::Index i = 0; i < codes.size(); ++i) r[i] = gradient(i, static_cast<Eigen::Index>(codes[i]));
    return r;
}

// Grows round `round`'s K trees on rows X (codes Xb) for targets Y and raw
// scores F, every class against the same probabilities, and adds each tree's
// output to its column of F. Each tree has its own seed offset round K + k.
void add_class_learners(const RoundSetup& setup, int round, const Matrix& X, const zolbin::BinMatrix& Xb,
                        const Matrix& Y, Matrix& F, std::vector<VantrelBase::WeakLearner>& learners,
                        const Vector* w) {
    const Matrix G = softmax_gradient(Y, F);
    const auto K = static_cast<std::uint32_t>(Y.cols());
    Vector Fk;
    for (std::uint32_t k = 0; k < K; ++k) {
        Vector g = G.col(k);
        neutralise_non_finite(g, setup.params.n_threads);
        Fk = F.col(k);
        const auto offset = static_cast<int>(static_cast<std::uint32_t>(round) * K + k);
        add_weak_learner(setup, offset, X, Xb, g, learners, Fk, w);
        F.col(k) = Fk;
    }
}

class MulticlassResampledFit {
public:
    MulticlassResampledFit(VantrelBase& model, BlockCursor& rows, const RoundSetup& setup, int n_classes)
        : model_(model), config_(model.config), rows_(rows), setup_(setup), n_classes_(n_classes) {}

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
        RoundScores scores(model_, n_classes_, model_.class_base_scores, resume);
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
    void start() {
        prepare_rows();
        const std::vector<double> prior = softmax_base_scores(train_Y_, rows_.weights());
        const Matrix G = softmax_gradient(train_Y_, constant_scores(rows_.X().rows(), prior));
        VantrelBase::ResampleResult res = model_.do_resample(geometry_rows(), own_class_residual(rows_.y(), G), 0,
                                                             geometry_, label_sources(), rows_.weights(), &train_Y_);
        record_noise(res.noise_modulation);
        set_Y_ = std::move(res.Y);
        take(res);
        model_.class_base_scores = softmax_base_scores(set_Y_, set_.weights());
        set_scores_ = constant_scores(set_.X.rows(), model_.class_base_scores);
        train_scores_ = constant_scores(rows_.X().rows(), model_.class_base_scores);
        update_expansion_flag();
    }

    void follow_ensemble() {
        prepare_rows();
        train_scores_ = model_.outputs_from_trees(rows_.X(), -1);
        update_expansion_flag();
    }

    // The first resampling of a continued fit, as a refit that always takes
    // its result: there is no earlier set to keep.
    void restart(int round) {
        const Matrix G = softmax_gradient(train_Y_, train_scores_);
        VantrelBase::ResampleResult res = model_.do_resample(geometry_rows(), own_class_residual(rows_.y(), G), round,
                                                             geometry_, label_sources(), rows_.weights(), &G);
        record_noise(res.noise_modulation);
        adopt(res);
    }

    void grow(int round) {
        set_.rebin(model_.binned_train, model_.binner, nullptr, model_.thread_count());
        const std::size_t first = model_.weak_learners.size();
        add_class_learners(setup_, round, set_.X, set_.codes, set_Y_, set_scores_, model_.weak_learners,
                           set_.weights());
        model_.ensemble_changed();
        for (int k = 0; k < n_classes_; ++k) {
            const VantrelBase::WeakLearner& learner = model_.weak_learners[first + static_cast<std::size_t>(k)];
            learner.tree.predict_into(rows_.X(), scratch_, model_.thread_count());
            train_scores_.col(k) += learner.learning_rate * scratch_;
        }
    }

    void refit(int round) {
        const bool moved = rows_.plan().active;
        if (moved) next_block();
        if (!moved && below_noise_floor()) {
            rescore();
            return;
        }
        const Matrix G = softmax_gradient(train_Y_, train_scores_);
        VantrelBase::ResampleResult res = model_.do_resample(geometry_rows(), own_class_residual(rows_.y(), G), round,
                                                             geometry_, label_sources(), rows_.weights(), &G);
        record_noise(res.noise_modulation);
        if (!res.X.allFinite() || !res.Y.allFinite() || below_noise_floor()) {
            if (moved) set_.detach();
            rescore();
            return;
        }
        adopt(res);
    }

    // Makes the result of a resampling on the gradients the new set: kept
    // rows keep their one-hot targets, synthetic rows map their gradients
    // back by adding their own probabilities.
    void adopt(VantrelBase::ResampleResult& res) {
        const zolbin::IntVector kept = res.indices;
        Matrix Y = std::move(res.Y);
        take(res);
        rescore();
        const Matrix P = softmax_rows(set_scores_);
        for (Eigen::Index i = 0; i < Y.rows(); ++i) {
            if (i < kept.size()) {
                Y.row(i) = train_Y_.row(kept[i]);
            } else {
                Y.row(i) += P.row(i);
            }
        }
        set_Y_ = std::move(Y);
    }

    void next_block() {
        rows_.advance();
        prepare_rows();
        model_.binned_train = model_.binner.transform(rows_.X(), model_.thread_count());
        geometry_.reset();
        train_scores_ = model_.outputs_from_trees(rows_.X(), -1);
        update_expansion_flag();
        noise_ = 1.0;
    }

    void rescore() { set_.rescore_outputs(train_scores_, model_, set_scores_); }

    [[nodiscard]] const Matrix& geometry_rows() const { return filled_.size() > 0 ? filled_ : rows_.X(); }

    [[nodiscard]] const std::vector<bool>* label_sources() const {
        return label_sources_.empty() ? nullptr : &label_sources_;
    }

    // As the binary mode's: the geometry's filled-in copy, the rows labels may
    // come from, and the one-hot targets of the current training rows.
    void prepare_rows() {
        const Matrix& X = rows_.X();
        const Vector* w = rows_.weights();
        train_Y_ = one_hot(rows_.y(), n_classes_);
        const bool missing = has_missing(X);
        filled_ = missing ? fill_missing_with_medians(X) : Matrix();
        unobserved_ = missing ? unobserved_columns(X) : std::vector<int>();
        label_sources_ = label_source_rows(X, w, missing, unobserved_);
    }

    // As the binary mode's: kept rows get back their cells and weights,
    // synthetic rows weigh the mean weight of the kept rows and miss the
    // columns every training row misses.
    void take(VantrelBase::ResampleResult& res) {
        const Eigen::Index n_kept = res.indices.size();
        if (filled_.size() > 0) {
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
    }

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
    const int n_classes_;
    std::shared_ptr<zolbin::Zolbin> geometry_;
    ResampledSet set_;
    Matrix set_Y_;         // per-class targets of the set's rows
    Matrix set_scores_;    // raw scores of the set's rows
    Matrix train_Y_;       // one-hot targets of the training rows
    Matrix train_scores_;  // raw scores of the training rows
    Vector scratch_;
    Matrix filled_;
    std::vector<int> unobserved_;  // columns no training row observes
    std::vector<bool> label_sources_;
    double noise_ = 1.0;
    bool expansion_active_ = false;
};

}  // namespace

void VantrelBase::boost_multiclass_direct(const BlockCursor& rows, const RoundSetup& setup, int n_classes,
                                          bool resume) {
    const Matrix Y = one_hot(rows.y(), n_classes);
    if (!resume) class_base_scores = softmax_base_scores(Y, rows.weights());
    // The ensemble's scores are the sums the rounds built, in their order.
    Matrix F = resume ? outputs_from_trees(rows.X(), -1) : constant_scores(rows.X().rows(), class_base_scores);
    RoundScores scores(*this, n_classes, class_base_scores, resume);
    if (scores.begin(F, rows.y(), rows.weights())) return;
    for (int r = resume ? n_rounds_fitted() : 0; r < config.n_rounds; ++r) {
        add_class_learners(setup, r, rows.X(), binned_train, Y, F, weak_learners, rows.weights());
        ensemble_changed();
        if (round_hook) round_hook(r + 1, config.n_rounds);
        if (scores.record(F, rows.y(), rows.weights())) break;
    }
}

void VantrelBase::boost_multiclass_resampled(BlockCursor& rows, const RoundSetup& setup, int n_classes,
                                             bool resume) {
    MulticlassResampledFit(*this, rows, setup, n_classes).run(resume);
}

}  // namespace vantrel
