/*
 * Scores a boosting fit as it grows, for early stopping and for a watcher, by adding each new
 * round's learner outputs to raw scores kept for the held-out and evaluation rows. The constructor
 * decides whether the model's existing traces go on and sets the running scores to the base
 * scores. After it, begin covers the state before the first round and record the state after a
 * round. Both return true when the fit should stop. The traces live in the model; the running
 * scores and the count of rounds already added live here.
 */
#include "vantrel/round_scores.h"

#include <cstddef>

#include "vantrel/row_weights.h"

namespace vantrel {

namespace {

// rows x outputs raw scores equal to the base scores.
zolbin::Matrix base_raw(Eigen::Index rows, int outputs, const std::vector<double>& base) {
    zolbin::Matrix raw(rows, outputs);
    for (int k = 0; k < outputs; ++k) raw.col(k).setConstant(base[static_cast<std::size_t>(k)]);
    return raw;
}

}  // namespace

RoundScores::RoundScores(VantrelBase& model, int outputs, const std::vector<double>& base, bool resume)
    : model_(model),
      stopping_(model.early_stopping.enabled),
      watched_(model.monitoring.active()),
      outputs_(outputs) {
    const EarlyStopping& rule = model_.early_stopping;
    held_out_ = stopping_ && rule.X.rows() > 0;
    // One entry per round and one for the state before the first: a model with 10 rounds must hold
    // 11, else its trace cannot be continued and is cleared.
    const std::size_t entries = static_cast<std::size_t>(model_.n_rounds_fitted()) + 1;
    kept_ = stopping_ && resume && model_.train_score_trace_.size() == entries &&
            (!held_out_ || model_.validation_score_trace_.size() == entries);
    if (!kept_) model_.train_score_trace_.clear();
    if (!kept_ || !held_out_) model_.validation_score_trace_.clear();
    // A resumed fit's first record adds the rounds held, in round order.
    if (held_out_) {
        val_raw_ = base_raw(rule.X.rows(), outputs, base);
        val_w_ = fit_weights(rule.w);
        // The rounds fit targets divided by the target scale (a power of two,
        // so exactly): the held-out targets are scored at that scale too, as
        // the training rows are.
        const double scale = model_.monitoring.target_scale;
        val_y_ = scale != 1.0 ? zolbin::Vector(rule.y / scale) : zolbin::Vector();
    }
    if (!watched_) return;
    eval_raw_.reserve(model_.monitoring.sets.size());
    for (const zolbin::Matrix& X : model_.monitoring.sets) eval_raw_.push_back(base_raw(X.rows(), outputs, base));
}

bool RoundScores::begin(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y,
                        const zolbin::Vector* w) {
    // Kept traces already end with the present ensemble's score, so recording it again would break
    // the one-entry-per-round count. Only the stopping rule is asked then; the watcher is not
    // called.
    if (!kept_) return record(train_raw, y, w);
    const EarlyStopping& rule = model_.early_stopping;
    return should_stop(held_out_ ? model_.validation_score_trace_ : model_.train_score_trace_, rule.n_iter_no_change,
                       rule.tol);
}

void RoundScores::add_round(int round, const zolbin::Matrix& X, zolbin::Matrix& raw) {
    for (int k = 0; k < outputs_; ++k) {
        // Learners are stored round by round, one per output: with 3 outputs, round 2 and output 1
        // give learner 2 * 3 + 1 = 7.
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
    // Catches up from the last round added, so each round enters the running scores once however
    // many were fitted since the previous call.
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
        // The loss is negated, so a higher score is a better one.
        model_.train_score_trace_.push_back(-model_.mean_loss(y, train_raw, w));
        report.train_score = model_.train_score_trace_.back();
        if (held_out_) {
            model_.validation_score_trace_.push_back(
                -model_.mean_loss(val_y_.size() > 0 ? val_y_ : rule.y, val_raw_,
                                  val_w_.size() > 0 ? &val_w_ : nullptr));
            report.validation_score = model_.validation_score_trace_.back();
            stop = should_stop(model_.validation_score_trace_, rule.n_iter_no_change, rule.tol);
        } else {
            stop = should_stop(model_.train_score_trace_, rule.n_iter_no_change, rule.tol);
        }
    }
    // The watcher is called even when early stopping has already set stop, so it also sees the
    // last round's report.
    if (model_.monitoring.watch && model_.monitoring.watch(report)) stop = true;
    return stop;
}

}  // namespace vantrel
