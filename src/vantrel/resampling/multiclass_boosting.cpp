// Boosting with K >= 3 classes: a softmax over K raw scores per row and, every
// round, one tree per class grown on that class's negative gradient (one-hot
// target minus probability). Leaf values are the (weighted) mean gradient, as
// for the binary log-loss, or with second_order each class's Newton step (its
// diagonal hessian): the binary and multiclass steps follow one rule.
// Learners are stored round-major, class by class.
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
//   which is how the binary mode maps gradients back to labels (with
//   second_order then clipped to class shares, clip_to_class_shares); the
//   optional label corrections of the binary mode are not applied;
// - kept rows keep their one-hot targets.
// The rounds and refits are the shared driver's (resampled_driver.h).
#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/block_cursor.h"
#include "vantrel/resampling/resampled_driver.h"
#include "vantrel/resampling/resampled_set.h"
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
// output to its column of F. Each tree has its own seed offset round K + k;
// all K grow on the round's one draw of rows. `codes_fit` as
// add_weak_learner takes it. With second order each class's tree takes its
// Newton step with that class's hessians (softmax_hessian), which depend on
// the scores alone, not on the (soft) targets.
void add_class_learners(const RoundSetup& setup, int round, const Matrix& X, const zolbin::BinMatrix& Xb,
                        const Matrix& Y, Matrix& F, std::vector<VantrelBase::WeakLearner>& learners,
                        const Vector* w, bool codes_fit = false) {
    const auto K = static_cast<std::uint32_t>(Y.cols());
    Matrix G, H;
    if (setup.second_order) {
        const Matrix P = softmax_rows(F);
        G = Y - P;
        H = softmax_hessian(P, softmax_hessian_factor(static_cast<int>(K)));
    } else {
        G = softmax_gradient(Y, F);
    }
    Vector Fk, h;
    const std::vector<int> sample = round_rows(setup, round, X.rows());
    for (std::uint32_t k = 0; k < K; ++k) {
        Vector g = G.col(k);
        neutralise_non_finite(g, setup.params.n_threads);
        Fk = F.col(k);
        if (setup.second_order) h = H.col(k);
        const auto offset = static_cast<int>(static_cast<std::uint32_t>(round) * K + k);
        LeafTargets newton;
        newton.hessians = &h;
        add_weak_learner(setup, offset, X, Xb, g, learners, Fk, w, nullptr, codes_fit,
                         setup.second_order ? &newton : nullptr, sample.empty() ? nullptr : &sample);
        F.col(k) = Fk;
    }
}

// The steps of the softmax loss: K targets and raw scores per row of the
// set and of the training rows, K trees a round.
class SoftmaxLoss final : public ResampledLoss {
public:
    SoftmaxLoss(VantrelBase& model, const BlockCursor& rows, const RoundSetup& setup, int n_classes)
        : model_(model), rows_(rows), setup_(setup), n_classes_(n_classes) {}

    void rows_changed() override { train_Y_ = one_hot(rows_.y(), n_classes_); }

    [[nodiscard]] Targets first_targets() const override {
        const std::vector<double> prior = softmax_base_scores(train_Y_, rows_.weights());
        const Matrix G = softmax_gradient(train_Y_, constant_scores(rows_.X().rows(), prior));
        return Targets{own_class_residual(rows_.y(), G), {}, &train_Y_};
    }

    void begin(VantrelBase::ResampleResult& res, ResampledSet& set) override {
        set_Y_ = std::move(res.Y);
        model_.class_base_scores = softmax_base_scores(set_Y_, set.weights());
        set_scores_ = constant_scores(set.X.rows(), model_.class_base_scores);
        train_scores_ = constant_scores(rows_.X().rows(), model_.class_base_scores);
    }

    [[nodiscard]] std::vector<double> base_scores() const override { return model_.class_base_scores; }

    void score_from_ensemble() override { train_scores_ = model_.outputs_from_trees(rows_.X(), -1); }

    [[nodiscard]] Targets residual_targets() const override {
        Matrix G = softmax_gradient(train_Y_, train_scores_);
        Vector steer = own_class_residual(rows_.y(), G);
        return Targets{std::move(steer), std::move(G), nullptr};
    }

    // Kept rows keep their one-hot targets, synthetic rows map their
    // gradients back by adding their own probabilities.
    void adopt(VantrelBase::ResampleResult& res, ResampledSet& set) override {
        const zolbin::IntVector& kept = set.sources();
        Matrix Y = std::move(res.Y);
        const Matrix P = softmax_rows(set_scores_);
        for (Eigen::Index i = 0; i < Y.rows(); ++i) {
            if (i < kept.size()) {
                Y.row(i) = train_Y_.row(kept[i]);
            } else {
                Y.row(i) += P.row(i);
            }
        }
        // Newton steps need targets the cross-entropy is bounded for.
        if (setup_.second_order) clip_to_class_shares(Y, kept.size());
        set_Y_ = std::move(Y);
    }

    void rescore(ResampledSet& set) override { set.rescore_outputs(train_scores_, model_, set_scores_); }

    void grow(int round, ResampledSet& set) override {
        add_class_learners(setup_, round, set.X, set.codes, set_Y_, set_scores_, model_.weak_learners,
                           set.weights(), set.codes_fit(setup_.params.n_bins, model_.thread_count()));
    }

    void follow(const ResampledSet& /*set*/) override {
        const std::size_t first = model_.weak_learners.size() - static_cast<std::size_t>(n_classes_);
        for (int k = 0; k < n_classes_; ++k) {
            const VantrelBase::WeakLearner& learner = model_.weak_learners[first + static_cast<std::size_t>(k)];
            learner.tree.predict_into(rows_.X(), scratch_, model_.thread_count());
            train_scores_.col(k) += learner.learning_rate * scratch_;
        }
    }

    [[nodiscard]] Eigen::Ref<const Matrix> train_raw() const override { return train_scores_; }

private:
    VantrelBase& model_;
    const BlockCursor& rows_;
    const RoundSetup& setup_;
    const int n_classes_;
    Matrix set_Y_;         // per-class targets of the set's rows
    Matrix set_scores_;    // raw scores of the set's rows
    Matrix train_Y_;       // one-hot targets of the training rows
    Matrix train_scores_;  // raw scores of the training rows
    Vector scratch_;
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
    SoftmaxLoss loss(*this, rows, setup, n_classes);
    run_resampled_fit(*this, rows, loss, resume);
}

}  // namespace vantrel
