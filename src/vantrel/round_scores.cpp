#include "vantrel/round_scores.h"

#include <cstddef>

namespace vantrel {

namespace {

// rows x outputs raw scores equal to the base scores.
zolbin::Matrix base_raw(Eigen::Index rows, int outputs, const std::vector<double>& base) {
    zolbin::Matrix raw(rows, outputs);
    for (int k = 0; k < outputs; ++k) raw.col(k).setConstant(base[static_cast<std::size_t>(k)]);
    return raw;
}

}  // namespace

RoundScores::RoundScores(VantrelBase& model, int outputs, const std::vector<double>& base)
    : model_(model),
      stopping_(model.early_stopping.enabled),
      watched_(model.monitoring.active()),
      outputs_(outputs) {
    model_.train_score_trace_.clear();
    model_.validation_score_trace_.clear();
    held_out_ = stopping_ && model_.early_stopping.X.rows() > 0;
    if (held_out_) val_raw_ = base_raw(model_.early_stopping.X.rows(), outputs, base);
    if (!watched_) return;
    eval_raw_.reserve(model_.monitoring.sets.size());
    for (const zolbin::Matrix& X : model_.monitoring.sets) eval_raw_.push_back(base_raw(X.rows(), outputs, base));
}

void RoundScores::add_round(int round, const zolbin::Matrix& X, zolbin::Matrix& raw) {
    for (int k = 0; k < outputs_; ++k) {
        const auto& learner =
            model_.weak_learners[static_cast<std::size_t>(round) * static_cast<std::size_t>(outputs_) +
                                 static_cast<std::size_t>(k)];
        learner.tree.predict_into(X, scratch_, model_.thread_count());
        const double lr = learner.learning_rate;
        for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, k) += scratch_[i] * lr;
    }
}

bool RoundScores::record(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y,
                         const zolbin::Vector* w) {
    if (!active()) return false;
    const EarlyStopping& rule = model_.early_stopping;
    const int rounds = model_.n_rounds_fitted();
    for (; rounds_seen_ < rounds; ++rounds_seen_) {
        if (held_out_) add_round(rounds_seen_, rule.X, val_raw_);
        for (std::size_t s = 0; s < eval_raw_.size(); ++s) {
            add_round(rounds_seen_, model_.monitoring.sets[s], eval_raw_[s]);
        }
    }
    RoundReport report;
    report.rounds = rounds;
    report.raw = &eval_raw_;
    report.scale = model_.monitoring.target_scale;
    bool stop = false;
    if (stopping_) {
        model_.train_score_trace_.push_back(-model_.mean_loss(y, train_raw, w));
        report.train_score = model_.train_score_trace_.back();
        if (held_out_) {
            model_.validation_score_trace_.push_back(
                -model_.mean_loss(rule.y, val_raw_, rule.w.size() > 0 ? &rule.w : nullptr));
            report.validation_score = model_.validation_score_trace_.back();
            stop = should_stop(model_.validation_score_trace_, rule.n_iter_no_change, rule.tol);
        } else {
            stop = should_stop(model_.train_score_trace_, rule.n_iter_no_change, rule.tol);
        }
    }
    if (model_.monitoring.watch && model_.monitoring.watch(report)) stop = true;
    return stop;
}

}  // namespace vantrel
