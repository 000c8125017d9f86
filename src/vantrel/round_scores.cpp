#include "vantrel/round_scores.h"

#include <cstddef>

#include "vantrel/row_weights.h"

namespace vantrel {

RoundScores::RoundScores(VantrelBase& model, int outputs, const std::vector<double>& base, bool resume)
    : model_(model), active_(model.early_stopping.enabled), outputs_(outputs) {
    const EarlyStopping& rule = model_.early_stopping;
    held_out_ = active_ && rule.X.rows() > 0;
    const std::size_t entries = static_cast<std::size_t>(model_.n_rounds_fitted()) + 1;
    kept_ = active_ && resume && model_.train_score_trace_.size() == entries &&
            (!held_out_ || model_.validation_score_trace_.size() == entries);
    if (!kept_) model_.train_score_trace_.clear();
    if (!kept_ || !held_out_) model_.validation_score_trace_.clear();
    if (!held_out_) return;
    // A resumed fit's first record adds the rounds held, in round order.
    val_raw_.resize(rule.X.rows(), outputs);
    for (int k = 0; k < outputs; ++k) val_raw_.col(k).setConstant(base[static_cast<std::size_t>(k)]);
    val_w_ = fit_weights(rule.w);
}

bool RoundScores::begin(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y,
                        const zolbin::Vector* w) {
    if (!kept_) return record(train_raw, y, w);
    const EarlyStopping& rule = model_.early_stopping;
    return should_stop(held_out_ ? model_.validation_score_trace_ : model_.train_score_trace_, rule.n_iter_no_change,
                       rule.tol);
}

bool RoundScores::record(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y, const zolbin::Vector* w) {
    if (!active_) return false;
    const EarlyStopping& rule = model_.early_stopping;
    const int rounds = model_.n_rounds_fitted();
    model_.train_score_trace_.push_back(-model_.mean_loss(y, train_raw, w));
    if (!held_out_) return should_stop(model_.train_score_trace_, rule.n_iter_no_change, rule.tol);

    // Learners are added in round order, outputs_ per round: the same terms
    // in the same order as a prediction from the stored model.
    for (; rounds_seen_ < rounds; ++rounds_seen_) {
        for (int k = 0; k < outputs_; ++k) {
            const auto& learner =
                model_.weak_learners[static_cast<std::size_t>(rounds_seen_) * static_cast<std::size_t>(outputs_) +
                                     static_cast<std::size_t>(k)];
            learner.tree.predict_into(rule.X, scratch_, model_.thread_count());
            const double lr = learner.learning_rate;
            for (Eigen::Index i = 0; i < val_raw_.rows(); ++i) val_raw_(i, k) += scratch_[i] * lr;
        }
    }
    model_.validation_score_trace_.push_back(
        -model_.mean_loss(rule.y, val_raw_, val_w_.size() > 0 ? &val_w_ : nullptr));
    return should_stop(model_.validation_score_trace_, rule.n_iter_no_change, rule.tol);
}

}  // namespace vantrel
